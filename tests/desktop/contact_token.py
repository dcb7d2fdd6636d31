#!/usr/bin/python3
# The port and access token of the desktop process that holds a vault, read
# from the vault's contact file as a second launch reads it: the token is
# opened with the sealing key file of $QEL_CONFIG_HOME/qel (the tests' bus
# has no Secret Service, so the program keeps its key there).
#   contact_token.py VAULT   prints "PORT TOKEN"
import base64
import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

vault = sys.argv[1]
config = os.path.normpath(os.path.join(os.environ["QEL_CONFIG_HOME"], "qel"))
machine = ""
for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
    try:
        machine = open(path).read().strip()
    except OSError:
        continue
    if machine:
        break
identity = hmac.new(machine.encode(), b"orvel-razo device identity v1", hashlib.sha256).hexdigest()
account = hashlib.sha256(config.encode() + b"\0" + identity.encode()).hexdigest()
with open(os.path.join(config, "secrets.key"), "rb") as f:
    key = hmac.new(f.read(), account.encode(), hashlib.sha256).digest()
with open(os.path.join(vault, ".qel", "qel.lock.addr")) as f:
    port, sealed = f.read().split("\n", 1)
raw = base64.b64decode(sealed[len("enc:v2:"):])
token = AESGCM(key).decrypt(raw[:12], raw[12:], identity.encode() + b"\0vault-contact-token")
print(port, token.decode())
