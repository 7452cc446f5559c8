#!/usr/bin/python3
"""LiveKit access tokens: HS256 JWTs signed with the API secret, `iss` = API key, `sub` = identity.

As a program it prints a token:
    tokens.py --api-key K --api-secret S --identity ID --room R [--name N] [--ttl 600] [--grant key=value]
(the secret may come from LK_API_SECRET instead)."""

import argparse
import base64
import hashlib
import hmac
import json
import os
import time

LEEWAY = 10  # seconds of clock difference accepted on nbf/exp


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _unb64url(text):
    if not isinstance(text, str) or not text or len(text) > 64 * 1024:
        raise ValueError("bad segment")
    pad = "=" * (-len(text) % 4)
    return base64.urlsafe_b64decode(text + pad)


def mint(key, secret, identity, room, name="", metadata="", attributes=None, ttl=600, grants=None, nbf=None, exp=None):
    now = int(time.time())
    video = {"room": room, "roomJoin": True, "canPublish": True, "canSubscribe": True,
             "canPublishData": True, "canUpdateOwnMetadata": True}
    video.update(grants or {})
    claims = {"iss": key, "sub": identity, "nbf": now - 5 if nbf is None else nbf,
              "exp": now + ttl if exp is None else exp, "video": video}
    if name:
        claims["name"] = name
    if metadata:
        claims["metadata"] = metadata
    if attributes:
        claims["attributes"] = dict(attributes)
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = _b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = hmac.new(secret.encode(), f"{header}.{body}".encode(), hashlib.sha256).digest()
    return f"{header}.{body}.{_b64url(sig)}"


def refreshed(claims, secret, ttl=600):
    """A new token with the claims of `claims` and a fresh validity period (what a server's refresh gives)."""
    now = int(time.time())
    claims = dict(claims)
    claims["nbf"] = now - 5
    claims["exp"] = now + ttl
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = _b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = hmac.new(secret.encode(), f"{header}.{body}".encode(), hashlib.sha256).digest()
    return f"{header}.{body}.{_b64url(sig)}"


class TokenError(Exception):
    pass


def verify(token, key, secret, now=None):
    """The claims of a valid token for this key and secret, or raises TokenError with a short reason."""
    now = time.time() if now is None else now
    if not token:
        raise TokenError("missing access token")
    parts = token.split(".")
    if len(parts) != 3:
        raise TokenError("malformed access token")
    try:
        header = json.loads(_unb64url(parts[0]))
        claims = json.loads(_unb64url(parts[1]))
        sig = _unb64url(parts[2])
    except (ValueError, UnicodeDecodeError):
        raise TokenError("malformed access token")
    if not isinstance(header, dict) or header.get("alg") != "HS256":
        raise TokenError("unsupported token algorithm")
    want = hmac.new(secret.encode(), f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(sig, want):
        raise TokenError("invalid token signature")
    if not isinstance(claims, dict):
        raise TokenError("malformed access token")
    if claims.get("iss") != key:
        raise TokenError("unknown API key")
    exp, nbf = claims.get("exp"), claims.get("nbf")
    if not isinstance(exp, (int, float)) or exp + LEEWAY < now:
        raise TokenError("token expired")
    if nbf is not None and (not isinstance(nbf, (int, float)) or nbf - LEEWAY > now):
        raise TokenError("token not valid yet")
    sub = claims.get("sub")
    if not isinstance(sub, str) or not sub:
        raise TokenError("token has no identity")
    video = claims.get("video")
    if not isinstance(video, dict) or video.get("roomJoin") is not True:
        raise TokenError("permission denied: roomJoin")
    room = video.get("room")
    if not isinstance(room, str) or not room:
        raise TokenError("token has no room")
    for field in ("name", "metadata"):
        if field in claims and not isinstance(claims[field], str):
            raise TokenError(f"malformed token claim: {field}")
    attrs = claims.get("attributes")
    if attrs is not None and not (isinstance(attrs, dict) and all(isinstance(k, str) and isinstance(v, str) for k, v in attrs.items())):
        raise TokenError("malformed token claim: attributes")
    return claims


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--api-key", required=True)
    ap.add_argument("--api-secret", default=os.environ.get("LK_API_SECRET"))
    ap.add_argument("--identity", required=True)
    ap.add_argument("--room", required=True)
    ap.add_argument("--name", default="")
    ap.add_argument("--ttl", type=int, default=600)
    ap.add_argument("--grant", action="append", default=[], help="key=value (true/false/number/text)")
    args = ap.parse_args()
    if not args.api_secret:
        ap.error("--api-secret or LK_API_SECRET is needed")
    grants = {}
    for g in args.grant:
        k, _, v = g.partition("=")
        grants[k] = json.loads(v) if v in ("true", "false") or v.lstrip("-").isdigit() else v
    print(mint(args.api_key, args.api_secret, args.identity, args.room, args.name, ttl=args.ttl, grants=grants))


if __name__ == "__main__":
    main()
