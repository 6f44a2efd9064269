# SPDX-License-Identifier: Apache-2.0
# A sender on Python's cryptography package, written as a sender's own code would be.
#   python3 sender.py PUBLIC_KEY_PEM HEX_PLAINTEXT...
# prints the unpadded base64 ciphertext of each plaintext on a line of its own.
import base64
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

with open(sys.argv[1], "rb") as key_file:
    key = serialization.load_pem_public_key(key_file.read())
oaep = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
for plain in sys.argv[2:]:
    block = key.encrypt(bytes.fromhex(plain), oaep)
    print(base64.b64encode(block).decode("ascii").rstrip("="))
