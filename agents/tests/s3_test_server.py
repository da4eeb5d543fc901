"""Local S3-compatible store for the agents' tests, on 127.0.0.1.

Prints one JSON line once it serves: {"port": P} or, with --check-signatures,
also the keys of an IAM user allowed everything and a session credential
of a role it assumed: {"port": P, "key": K, "secret": S, "session":
{"key":..., "secret":..., "token":...}}. Runs until terminated.
"""
import json
import os
import sys
import logging
import threading

check = "--check-signatures" in sys.argv
# Requests before signatures are checked: the IAM set-up below.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "5" if check else "inf"
os.environ.setdefault("S3_UPLOAD_PART_MIN_SIZE", "256")
os.environ.setdefault("AWS_ACCESS_KEY_ID", "test")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "test")
os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")

from moto.server import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

logging.getLogger("werkzeug").setLevel(logging.ERROR)
server = make_server("127.0.0.1", 0, DomainDispatcherApplication(create_backend_app), threaded=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_port
info = {"port": port}
if check:
    import boto3

    url = "http://127.0.0.1:%d" % port
    iam = boto3.client("iam", endpoint_url=url, region_name="us-east-1")
    everything = json.dumps({"Version": "2012-10-17",
                             "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})
    iam.create_user(UserName="tier")
    iam.put_user_policy(UserName="tier", PolicyName="all", PolicyDocument=everything)
    key = iam.create_access_key(UserName="tier")["AccessKey"]
    trust = json.dumps({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]})
    role = iam.create_role(RoleName="tier-role", AssumeRolePolicyDocument=trust)["Role"]
    iam.put_role_policy(RoleName="tier-role", PolicyName="all", PolicyDocument=everything)
    sts = boto3.client("sts", endpoint_url=url, region_name="us-east-1",
                       aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
    creds = sts.assume_role(RoleArn=role["Arn"], RoleSessionName="tier")["Credentials"]
    info.update(key=key["AccessKeyId"], secret=key["SecretAccessKey"],
                session={"key": creds["AccessKeyId"], "secret": creds["SecretAccessKey"],
                         "token": creds["SessionToken"]})
print(json.dumps(info), flush=True)
threading.Event().wait()
