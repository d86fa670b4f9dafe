"""Secured page helpers inside real page runs of the page framework's test
runner: page set-up, the cookie mirror, error boxes, the administrator rule
on a stored session and the getters."""
import datetime

import pytest
from shared_testkit import WAIT

pytest.importorskip("streamlit")
from streamlit.testing.v1 import AppTest  # noqa: E402

from kelvaracore import stagekit  # noqa: E402
from standins.console_api import USER_EMAIL  # noqa: E402


def run(script, **state):
    at = AppTest.from_function(script, default_timeout=WAIT)
    for k, v in state.items():
        at.session_state[k] = v
    return at.run()


def test_secure_page_title_and_about(monkeypatch):
    import streamlit
    configs = []
    real = streamlit.set_page_config
    monkeypatch.setattr(streamlit, "set_page_config", lambda **kw: (configs.append(kw), real(**kw))[1])
    monkeypatch.delenv("KVR_APP_ID", raising=False)

    def page():
        from kelvaracore import apps
        apps.secure_page("Sales")
        import streamlit as st
        st.write("page body")

    at = run(page)
    assert not at.exception and at.markdown[0].value == "page body"
    (config,) = configs
    assert config["page_title"] == "Sales | Kelvara AI"
    about = config["menu_items"]["About"]
    first, second = about.split("\n")
    assert first.startswith("Served on [Kelvara AI](https://") and first.endswith(" v25.5.0 (2025-04-27 21:42)")
    assert second.startswith(" using [open source Streamlit libraries](https://") and second.endswith(").")


def test_cookie_is_written_and_mirrored():
    def page():
        import streamlit as st
        from kelvaracore import apps
        apps.set_cookie("theme", "dark")
        st.write(apps.get_cookie("theme"))

    at = run(page)
    assert not at.exception
    (frame,) = at.get("iframe")
    assert frame.proto.srcdoc == '<script>document.cookie = "theme=dark;max-age=2592000;path=/";</script>'
    assert at.markdown[0].value == "dark" and at.session_state["__kvr_cookie_theme"] == "dark"


def test_error_and_stop_shows_two_boxes_and_ends_the_run():
    def page():
        import streamlit as st
        from kelvaracore.stagekit import StHelper
        StHelper.error_and_stop("e", "d")
        st.write("not reached")

    at = run(page)
    assert not at.exception and not at.markdown
    assert [e.value for e in at.error] == ["e", "d"]
    (expander,) = at.expander
    assert expander.label == "Error Details" and [e.value for e in expander.error] == ["d"]


@pytest.fixture
def stored(monkeypatch):
    """A valid stored sign-in of a non-administrator on app host 7."""
    monkeypatch.setenv("KVR_APP_ID", "7")
    expiry = datetime.datetime.now() + datetime.timedelta(hours=1)
    return stagekit.KvrStSession(1000, "ada", USER_EMAIL, "token-of-ada", expiry)


def test_admin_page_refuses_a_stored_non_admin_without_a_request(console, stored):
    def page():
        import streamlit as st
        from kelvaracore import apps
        apps.secure_page("Admin", must_be_admin=True)
        st.write("secret")

    at = run(page, kvr_session=stored)
    assert not at.exception and not at.markdown
    assert [e.value for e in at.error] == ["You must have administrative permissions to view this page."]
    assert console.requests == []


def test_getters_read_the_stored_sign_in(stored):
    def page():
        import streamlit as st
        from kelvaracore import apps
        from kelvaracore.stagekit import StHelper
        apps.secure_page()
        st.write(f"{apps.get_user_id()} {apps.get_username()} {apps.get_user_email()} {apps.user_is_admin()} "
                 f"{StHelper.get_access_token()} {apps.development_mode()} {apps.get_app_id()}")

    at = run(page, kvr_session=stored)
    assert at.markdown[0].value == f"1000 ada {USER_EMAIL} False token-of-ada False 7"
