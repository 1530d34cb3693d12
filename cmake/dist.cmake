# The release archive (make dist): build/dist/kolvane1-<version>-win32.zip.
