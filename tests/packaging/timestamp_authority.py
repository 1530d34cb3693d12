"""A time-stamp authority for the packaging tests: an HTTP server on
127.0.0.1 that answers each RFC 3161 query with `openssl ts -reply`, signed
by a certificate the test made. It serves from a thread of the test's own
process and ends with it; besides, it shuts itself down after a deadline,
and each reply is given a bounded time, so a stuck client or openssl cannot
hold the test.

usage:
    with Authority(openssl, signer, key, chain, work, deadline=120) as authority:
        ... authority.url ... authority.answered ...
"""
import http.server
import os
import subprocess
import tempfile
import threading

# What a TSA config needs beyond the signer, which the command line names.
CONFIG = """[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
other_policies = 1.3.6.1.4.1.99999.2
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Authority:
    def __init__(self, openssl, signer, key, chain, work, deadline=120):
        self.openssl, self.signer, self.key, self.chain = openssl, signer, key, chain
        self.work = work
        self.deadline = deadline
        self.answered = 0
        self.refused = []
        os.makedirs(work, exist_ok=True)
        self.config = os.path.join(work, "tsa.cnf")
        with open(os.path.join(work, "tsaserial"), "w") as f:
            f.write("01\n")
        with open(self.config, "w") as f:
            f.write(CONFIG.format(serial=os.path.join(work, "tsaserial")))

    def reply(self, query):
        """The DER reply to a DER query, or None with the reason kept."""
        with tempfile.TemporaryDirectory(dir=self.work) as scratch:
            asked, answer = os.path.join(scratch, "query.tsq"), os.path.join(scratch, "reply.tsr")
            with open(asked, "wb") as f:
                f.write(query)
            try:
                ran = subprocess.run([self.openssl, "ts", "-reply", "-config", self.config, "-queryfile", asked,
                                      "-signer", self.signer, "-inkey", self.key, "-chain", self.chain,
                                      "-out", answer], capture_output=True, text=True, timeout=20)
            except subprocess.TimeoutExpired:
                self.refused.append("openssl ts -reply took more than 20 s")
                return None
            if ran.returncode != 0 or not os.path.isfile(answer):
                self.refused.append(f"openssl ts -reply failed: {ran.stderr}")
                return None
            with open(answer, "rb") as f:
                return f.read()

    def __enter__(self):
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 20  # a client that stops sending is dropped

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = authority.reply(self.rfile.read(length)) \
                    if self.headers.get("Content-Type") == "application/timestamp-query" else None
                if body is None:
                    # No token is sent for a query that cannot be answered, so
                    # the signer fails rather than embed something else.
                    authority.refused.append(f"refused a query of type {self.headers.get('Content-Type')}")
                    self.send_error(400)
                    return
                authority.answered += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.timer = threading.Timer(self.deadline, self.server.shutdown)
        self.timer.daemon = True
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.cancel()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)
        return False
