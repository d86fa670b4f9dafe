"""The worker message frame, both ways: a body (text or bytes, or an lz4
frame of one) followed, when the message has footer keys, by "<)(>" + JSON
footer + "<)(>". A request body is the request's JSON, whose "meta" names
its kind."""
from __future__ import annotations

import json
from dataclasses import dataclass, field

import lz4.frame

SEP = "<)(>"
NO_BODY = ")NO_BODY("
AUTO_COMPRESS_SIZE = 10240


@dataclass
class Frame:
    """One message received from the client."""
    kind: str                 # "text" or "binary"
    raw: object               # the message as received
    body: object              # body after the footer is cut and lz4 undone
    footer: dict | None       # None when the message had no footer
    footer_keys: list = field(default_factory=list)
    process: int = 0          # the worker process the message reached

    @property
    def request(self) -> dict | None:
        try:
            return json.loads(self.body)
        except (TypeError, ValueError):
            return None

    @property
    def request_kind(self) -> str | None:
        """The meta name of the request the body holds, if it holds one."""
        request = self.request
        return ((request or {}).get("meta") or {}).get("meta_name") if isinstance(request, dict) else None


@dataclass
class Reply:
    """One reply. `body`: a dict (sent as JSON text), str, bytes or None (the
    no-body marker). `status`/`msg`/`details` fill the OP_RESULT keys (status
    None leaves them out), `custom` the CUSTOM_RESPONSE_DICT; `footer` adds
    keys after those. `compress` None compresses above 10240, `compression`
    is the COMPRESSION value written, `store_size` whether the lz4 frame
    announces its size. `raw` is sent as the whole message, unframed;
    `wire` is written to the socket as it is (hand-made frames). After
    `delay` seconds the reply goes out; `hang_after` keeps the connection
    silent that long after it; `close_after` drops the connection."""
    body: object = None
    status: str | None = "success"
    msg: str | None = None
    details: str | None = None
    custom: dict | None = None
    footer: dict = field(default_factory=dict)
    compress: bool | None = None
    compression: str = "lz4"
    store_size: bool = True
    raw: object = None
    wire: bytes | None = None
    delay: float = 0.0
    hang_after: float = 0.0
    close_after: bool = False


def response(name: str, **fields) -> dict:
    """A reply record's JSON object."""
    return {"meta": {"meta_type": "Response", "meta_name": name}, **fields}


def split_message(message) -> tuple[object, dict | None, list]:
    """(body, footer, footer key order) of a message as the wire carries it."""
    sep = SEP if isinstance(message, str) else SEP.encode()
    if not message.endswith(sep):
        return message, None, []
    start = message[: -len(sep)].rfind(sep)
    if start < 0:
        raise ValueError("footer without its opening mark")
    text = message[start + len(sep): -len(sep)]
    footer = json.loads(text)
    keys = list(footer) if isinstance(footer, dict) else []
    if not footer:
        return message, footer, keys
    body = message[:start]
    if footer.get("COMPRESSION") == "lz4":
        body = lz4.frame.decompress(bytes(body))
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
    return body, footer, keys


def encode_reply(reply: Reply):
    """The message of a reply."""
    body = reply.body
    if body is None:
        body = NO_BODY
    elif isinstance(body, (dict, list)):
        body = json.dumps(body)
    footer = {}
    if reply.status is not None:
        footer["OP_RESULT"] = reply.status
        if reply.msg is not None:
            footer["OP_RESULT_MSG"] = reply.msg
        if reply.details is not None:
            footer["OP_RESULT_DETAILS"] = reply.details
    if reply.custom is not None:
        footer["CUSTOM_RESPONSE_DICT"] = reply.custom
    footer.update(reply.footer)
    compress = reply.compress if reply.compress is not None else len(body) > AUTO_COMPRESS_SIZE
    if compress:
        if isinstance(body, str):
            footer["IS_STR_BEFORE_COMPRESSION"] = True
            body = body.encode("utf-8")
        body = lz4.frame.compress(body, store_size=reply.store_size)
        footer["COMPRESSION"] = reply.compression
    if not footer:
        return body
    tail = SEP + json.dumps(footer) + SEP
    return body + tail.encode() if isinstance(body, bytes) else body + tail


def hand_made_frame(opcode: int, payload: bytes, announced: int | None = None, fin: bool = True) -> bytes:
    """A server websocket frame (unmasked) whose header announces `announced`
    bytes (the payload's length unless given)."""
    n = len(payload) if announced is None else announced
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + n.to_bytes(2, "big")
    else:
        head += bytes([127]) + n.to_bytes(8, "big")
    return head + payload
