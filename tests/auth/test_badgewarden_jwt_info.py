"""Token claims: decoding console tokens and the expiry test with its margin."""
from datetime import datetime, timedelta, timezone

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric import rsa

from kelvaracore import badgewarden
from kelvaracore.badgewarden import JWTInfo
from standins.console_api import ISSUER, USER_EMAIL, USERNAME


@pytest.mark.parametrize("key", [None, "", "public"], ids=["no-key", "empty-key", "verified"])
def test_claims_are_read_and_typed(console, key):
    token = console.make_token("refresh", exp_in=3600, user_id="42")
    info = JWTInfo(token, jwt_public_key=console.public_key_pem if key == "public" else key)
    claims = jwt.decode(token, options={"verify_signature": False})
    assert list(vars(info)) == ["token_type", "expiry_date_utc", "issued_date_utc", "user_id", "issuer",
                                "email", "username", "min_token_validity_sec"]
    assert info.token_type == "refresh"
    assert info.expiry_date_utc == datetime.fromtimestamp(claims["exp"], timezone.utc)
    assert info.expiry_date_utc.tzinfo is timezone.utc and info.issued_date_utc.tzinfo is timezone.utc
    assert info.issued_date_utc.timestamp() == pytest.approx(claims["iat"])  # fractions kept
    assert info.user_id == 42
    assert (info.issuer, info.email, info.username) == (ISSUER, USER_EMAIL, USERNAME)
    assert info.min_token_validity_sec == 30
    assert info.expired is False


@pytest.mark.parametrize("token_type, expected", [(None, None), ("", ""), ("access", "access")])
def test_missing_or_empty_token_type_is_accepted(console, token_type, expected):
    assert JWTInfo(console.make_token(token_type)).token_type == expected


@pytest.mark.parametrize("token_type", ["id", "\ud800", "a\x00b"], ids=["id", "lone-surrogate", "nul"])
def test_unknown_token_type_is_refused(console, token_type):
    # The type comes from outside: whatever text it holds is named in full.
    with pytest.raises(AssertionError) as e:
        JWTInfo(console.make_token(token_type))
    assert str(e.value) == "Unknown JWT token type " + token_type


@pytest.mark.parametrize("claim", ["exp", "iat", "user_id", "iss", "sub", "username"])
def test_missing_claim_names_it(console, claim):
    token = console.make_token("access")
    claims = jwt.decode(token, options={"verify_signature": False})
    del claims[claim]
    with pytest.raises(KeyError, match=claim):
        JWTInfo(jwt.encode(claims, "k" * 32, algorithm="HS256"))


def test_verified_decoding_rejects_what_the_key_does_not_sign(console):
    other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    with pytest.raises(jwt.InvalidSignatureError):
        JWTInfo(console.make_token(key=other), console.public_key_pem)
    with pytest.raises(jwt.ExpiredSignatureError):
        JWTInfo(console.make_token(exp_in=-10), console.public_key_pem)
    # Without a key the same tokens decode: the caller only reads its own token.
    assert JWTInfo(console.make_token(exp_in=-10)).expired is True
    with pytest.raises(jwt.DecodeError):
        JWTInfo("not-a-token")


@pytest.mark.parametrize("exp_in, margin, expired", [
    (31, None, False), (29, None, True), (30, None, False),
    (0.5, 0, False), (-0.5, 0, True), (200, 300, True),
])
def test_expired_keeps_a_safety_margin(console, monkeypatch, exp_in, margin, expired):
    now = datetime(2030, 1, 1, 12, 0, tzinfo=timezone.utc)
    token = console.make_token(exp=(now + timedelta(seconds=exp_in)).timestamp(), iat=now.timestamp())
    info = JWTInfo(token) if margin is None else JWTInfo(token, min_token_validity_sec=margin)
    monkeypatch.setattr(badgewarden, "_now", lambda: now)
    assert info.expired is expired


def test_expired_turns_true_as_time_passes(console, monkeypatch):
    info = JWTInfo(console.make_token(exp_in=100))
    assert info.expired is False
    # the module's clock reads local time without a zone, as datetime.now() gives it
    later = datetime.now() + timedelta(seconds=71)
    monkeypatch.setattr(badgewarden, "_now", lambda: later)
    assert info.expired is True


def test_checks_are_assertions_skipped_under_optimize(run_py_optimized):
    r = run_py_optimized("""
        import time, jwt
        from kelvaracore.badgewarden import JWTInfo, K8sTokenManager
        now = time.time()
        token = jwt.encode({"token_type": "id", "exp": now + 1000, "iat": now, "user_id": 1, "iss": "i",
                            "sub": "s", "username": "u"}, "k" * 32, algorithm="HS256")
        print(JWTInfo(token).token_type, K8sTokenManager("http://h")._token_is_valid(token, 300))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["id", "True"]
