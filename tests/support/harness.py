"""What the test harnesses share: the options each of them takes, and how a
path of this machine reads to a program of the Windows build under Wine.

A harness finds this module beside its own folder:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "support"))
    import harness
"""
import os


def add_common_options(parser, workdir="--workdir"):
    """--emulator CMD (the words that start a program of the build; empty on
    the native build) and the working folder option, named WORKDIR."""
    parser.add_argument("--emulator", default="",
                        help="the command that runs a program of the build (Wine)")
    parser.add_argument(workdir, required=True,
                        help="the harness's working folder, made afresh")


def emulator_words(text):
    """The --emulator text as the words a command starts with."""
    return text.split() if text else []


def windows_path(path):
    """PATH as a Windows program under Wine names it: Wine maps the root of
    this machine to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def finish(failures):
    """The harness's exit status: 0 when FAILURES is empty, else 1 after
    listing them, so every harness ends its output the same way."""
    if failures:
        print("FAILURES:\n" + "\n".join(failures))
        return 1
    return 0
