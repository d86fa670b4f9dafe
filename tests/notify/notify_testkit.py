"""Helpers of the notification tests."""
import logging

from standins.console_api import NOTIFY_APP_ID, NOTIFY_APP_PATHS


def app_token(console, exp_in):
    """A session token of the notification app, expiring `exp_in` seconds from now."""
    return console.make_token(None, exp_in=exp_in, kind="app", app_id=str(NOTIFY_APP_ID), upload="False")


def posts(console):
    """The requests posted to the notification app."""
    return [r for r in console.requests if r.method == "POST" and r.path in NOTIFY_APP_PATHS]


def leaked_anywhere(records, *secrets):
    """The records whose text (message, arguments, trace) holds a piece of
    eight characters or more of any of the secrets."""
    out = []
    for secret in filter(None, secrets):
        pieces = {secret[i:i + 8] for i in range(max(1, len(secret) - 7))}
        for r in records:
            whole = r.getMessage() + repr(r.args) + (
                logging.Formatter().formatException(r.exc_info) if r.exc_info else "")
            if any(p in whole for p in pieces):
                out.append(whole)
    return out
