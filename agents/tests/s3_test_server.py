"""Local S3-compatible store for the agents' tests, on 127.0.0.1.

With --tls CERT KEY AUTHORITY, it serves https with that certificate and
key (AUTHORITY: the certificate that signed it, for its own set-up calls).
Prints one JSON line once it serves: {"port": P} or, with --check-signatures,
also the keys of an IAM user allowed everything and a session credential
of a role it assumed: {"port": P, "key": K, "secret": S, "session":
{"key":..., "secret":..., "token":...}}. Runs until terminated.

Store failures on request, for the tests of what survives them: a POST of a
JSON list of rules to /_faults replaces the rules (an empty list clears
them); a GET of /_faults answers {"paused": N, "requests": [...]}, N being
the number of requests held now and "requests" every S3 request so far as
"METHOD /bucket/key" (no query); a POST of {"release": true} lets every
held request go on. A rule is {"method": regex, "path": regex, "skip": K,
"times": T, "action": A}: of the requests whose method and path match (both
searched with re.search), the first K pass untouched and the next T (all
when absent) meet A:
  "500"        answered 500 InternalError, not carried out
  "cut"        not carried out; the reply announces a body and breaks off
  "cut_after"  carried out; the reply announces a body and breaks off
  "pause"      carried out, then the reply is held until released
  "flip"       carried out; one byte in the middle of the reply body changed
               and every header kept (a store or proxy that alters data)
  "short"      carried out; the reply body's last byte dropped and its
               Content-Length saying so (framing sound, the object cut)

Writes (PUT, POST, DELETE) are carried out one at a time, so that a
conditional write (If-Match, If-None-Match) is checked and stored as one
step, as S3 does: the store behind checks the condition first and stores
after, and two writes side by side could otherwise both pass it.
"""
import json
import os
import re
import sys
import logging
import threading

check = "--check-signatures" in sys.argv
tls = sys.argv[sys.argv.index("--tls") + 1 :][:3] if "--tls" in sys.argv else None
# Requests before signatures are checked: the IAM set-up below.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "5" if check else "inf"
os.environ.setdefault("S3_UPLOAD_PART_MIN_SIZE", "256")
os.environ.setdefault("AWS_ACCESS_KEY_ID", "test")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "test")
os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")

from moto.server import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

logging.getLogger("werkzeug").setLevel(logging.ERROR)


class BrokenReply(Exception):
    """Raised inside a reply body: the server drops the connection."""


class Faults:
    """The failure rules and the request log, in front of the store."""

    def __init__(self, app):
        self.app = app
        self.lock = threading.Lock()
        self.rules = []
        self.requests = []
        self.paused = 0
        self.release = threading.Event()
        self.writes = threading.Lock()

    def control(self, environ, start_response):
        if environ["REQUEST_METHOD"] == "POST":
            length = int(environ.get("CONTENT_LENGTH") or 0)
            body = json.loads(environ["wsgi.input"].read(length) or b"[]")
            with self.lock:
                if isinstance(body, dict) and body.get("release"):
                    self.release.set()
                else:
                    self.rules = [dict(rule, seen=0) for rule in body]
                    self.release.clear()
            reply = b"{}"
        else:
            with self.lock:
                reply = json.dumps({"paused": self.paused, "requests": self.requests}).encode()
        start_response("200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(reply)))])
        return [reply]

    def action_for(self, method, path):
        with self.lock:
            self.requests.append(method + " " + path)
            for rule in self.rules:
                if not re.search(rule.get("method", ""), method) or not re.search(rule.get("path", ""), path):
                    continue
                rule["seen"] += 1
                skip, times = rule.get("skip", 0), rule.get("times")
                if rule["seen"] > skip and (times is None or rule["seen"] <= skip + times):
                    return rule["action"]
        return None

    def carry_out(self, environ, start_response):
        if environ["REQUEST_METHOD"] in ("PUT", "POST", "DELETE"):
            with self.writes:
                return self.app(environ, start_response)
        return self.app(environ, start_response)

    def __call__(self, environ, start_response):
        try:
            return self.answer(environ, start_response)
        except Exception as e:
            # A request the store cannot carry out (its TMPDIR full, say) is
            # answered 500 without a word by werkzeug, whose log is off: said
            # here, it shows in the account a test gives of this server.
            print("s3_test_server: %s %s: %s: %s" % (environ["REQUEST_METHOD"], environ.get("PATH_INFO", ""),
                                                     type(e).__name__, e), file=sys.stderr, flush=True)
            raise

    def answer(self, environ, start_response):
        path = environ.get("PATH_INFO", "")
        if path == "/_faults":
            return self.control(environ, start_response)
        action = self.action_for(environ["REQUEST_METHOD"], path)
        if action is None:
            return self.carry_out(environ, start_response)
        if action == "500":
            environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
            body = b"<Error><Code>InternalError</Code><Message>injected</Message></Error>"
            start_response("500 Internal Server Error", [("Content-Length", str(len(body)))])
            return [body]
        if action == "cut":
            environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
            return self.broken(start_response)
        # Carried out by the store, the reply collected whole.
        status, headers, chunks = [], [], []

        def keep(s, h, exc_info=None):
            status.append(s)
            headers.extend(h)
            return chunks.append

        result = self.carry_out(environ, keep)
        try:
            chunks.extend(result)
        finally:
            if hasattr(result, "close"):
                result.close()
        if action == "cut_after":
            return self.broken(start_response)
        if action in ("flip", "short"):
            body = b"".join(chunks)
            if body and action == "flip":
                middle = len(body) // 2
                body = body[:middle] + bytes([body[middle] ^ 1]) + body[middle + 1:]
            elif body:
                body = body[:-1]
            headers = [(k, str(len(body)) if k.lower() == "content-length" else v) for k, v in headers]
            start_response(status[0], headers)
            return [body]
        with self.lock:
            self.paused += 1
        self.release.wait()
        with self.lock:
            self.paused -= 1
        start_response(status[0], headers)
        return chunks

    @staticmethod
    def broken(start_response):
        start_response("200 OK", [("Content-Length", "1000")])

        def body():
            yield b"<partial"
            raise BrokenReply()

        return body()


logging.getLogger("werkzeug").disabled = True
server = make_server("127.0.0.1", 0, Faults(DomainDispatcherApplication(create_backend_app)), threaded=True,
                     ssl_context=tuple(tls[:2]) if tls else None)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_port
info = {"port": port}
if check:
    import boto3

    url = "%s://127.0.0.1:%d" % ("https" if tls else "http", port)
    verify = tls[2] if tls else None
    iam = boto3.client("iam", endpoint_url=url, region_name="us-east-1", verify=verify)
    everything = json.dumps({"Version": "2012-10-17",
                             "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})
    iam.create_user(UserName="tier")
    iam.put_user_policy(UserName="tier", PolicyName="all", PolicyDocument=everything)
    key = iam.create_access_key(UserName="tier")["AccessKey"]
    trust = json.dumps({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]})
    role = iam.create_role(RoleName="tier-role", AssumeRolePolicyDocument=trust)["Role"]
    iam.put_role_policy(RoleName="tier-role", PolicyName="all", PolicyDocument=everything)
    sts = boto3.client("sts", endpoint_url=url, region_name="us-east-1", verify=verify,
                       aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
    creds = sts.assume_role(RoleArn=role["Arn"], RoleSessionName="tier")["Credentials"]
    info.update(key=key["AccessKeyId"], secret=key["SecretAccessKey"],
                session={"key": creds["AccessKeyId"], "secret": creds["SecretAccessKey"],
                         "token": creds["SessionToken"]})
print(json.dumps(info), flush=True)
threading.Event().wait()
