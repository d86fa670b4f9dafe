"""Message bodies and consumer declarations: the wire form of a published
model, the arguments a consumer gets for one message, and the decorator."""
import inspect
import textwrap

import pytest
from pydantic import BaseModel, ValidationError


class Order(BaseModel):
    id: int
    item: str


class Msg:
    """An incoming message as the consumer loop hands it over."""

    def __init__(self, body: bytes, headers=None):
        self.body = body
        self.headers = headers or {}


def test_serialize_msg_is_the_models_json_as_utf8(ck):
    o = Order(id=1, item="crème brûlée")
    assert ck.Courierkit.serialize_msg(o) == o.model_dump_json().encode("utf-8")
    with pytest.raises(AttributeError):
        ck.Courierkit.serialize_msg("text")


async def _none():
    pass


async def _text(body):
    pass


async def _as_bytes(body: bytes):
    pass


async def _model(order: Order):
    pass


async def _two(body, message):
    pass


async def _three_one_default(body, message, extra=1):
    pass


async def _keyword_only(body, *, flag=False):
    pass


async def _star(*args):
    pass


@pytest.mark.parametrize("func, expected", [
    (_none, ()),
    (_text, ("héllo",)),
    (_as_bytes, ("héllo",)),            # bytes annotation: still text
    (_two, ("héllo", "MSG")),
    (_three_one_default, ("héllo", "MSG")),
    (_keyword_only, ("héllo", "MSG")),  # every parameter counts, keyword-only too
    (_star, ("héllo",)),
])
def test_prepare_consumer_args_by_signature(ck, func, expected):
    m = Msg("héllo".encode())
    args = ck.Courierkit.prepare_consumer_args(func, m)
    assert isinstance(args, tuple)
    assert args == tuple(m if a == "MSG" else a for a in expected)


def test_model_argument_validated_from_json(ck):
    o = Order(id=7, item="x")
    args = ck.Courierkit.prepare_consumer_args(_model, Msg(o.model_dump_json().encode()))
    assert args == (o,) and type(args[0]) is Order
    with pytest.raises(ValueError, match=r"^Failed to deserialize: ") as e:
        ck.Courierkit.prepare_consumer_args(_model, Msg(b"{not json"))
    assert isinstance(e.value.__cause__, ValidationError)


@pytest.mark.parametrize("func", [_model, _text])
def test_body_that_is_not_utf8_raises_the_decoders_error(ck, func):
    with pytest.raises(UnicodeDecodeError):
        ck.Courierkit.prepare_consumer_args(func, Msg(b"\xff\xfe"))


def test_postponed_annotations_give_text(ck):
    ns = {"Order": Order}
    exec(textwrap.dedent("""
        from __future__ import annotations
        async def handler(order: Order):
            pass
    """), ns)
    assert ck.Courierkit.prepare_consumer_args(ns["handler"], Msg(b'{"id": 1, "item": "x"}')) == ('{"id": 1, "item": "x"}',)


def test_no_signature_raises(ck):
    with pytest.raises((ValueError, TypeError)):
        ck.Courierkit.prepare_consumer_args(object(), Msg(b"x"))


def test_consumer_marks_the_function_itself(ck):
    from kelvaracore.api_base import MQConfig
    first, last = MQConfig(queue="a"), MQConfig(queue="b")

    @ck.mq.consumer(first)
    @ck.mq.consumer(last)
    async def handler(body, message):
        pass

    assert inspect.iscoroutinefunction(handler) and handler.__name__ == "handler"
    assert handler.__mq_config__ is first        # the upper decorator is applied last

    def plain(body):
        pass

    assert ck.Courierkit.consumer(last)(plain) is plain and plain.__mq_config__ is last
