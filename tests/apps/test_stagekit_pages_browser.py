"""A secured app page in a real browser: the page server runs the app's
entry page behind the region's origin (console stand-in and page server on
one front), and headless Chromium signs in with the refresh-token cookie, is
sent to the login page without it, and is refused through a front that is
not one of the region's hosts. Screenshots go to build/screenshots/."""
import base64
import os

import pytest

from standins import browser
from standins.app_host import PageServer, page_front
from standins.console_api import ISSUER, ConsoleAPI

pytest.importorskip("streamlit")
pytest.importorskip("websocket")
if not browser.available():
    pytest.skip("needs chromium-headless-shell", allow_module_level=True)

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "src")
APP_PATH = "/ap1/sales/v1/"
AUTH_CALLS = ("/console/api/auth/refresh/", "/console/api/apphost/app-auth/")

HOME_PAGE = '''
import streamlit as st
from kelvaracore import apps

apps.secure_page("Sales")
st.session_state["runs"] = st.session_state.get("runs", 0) + 1
apps.set_cookie("theme", "dark")
st.write(f"Signed in as {apps.get_username()}, run {st.session_state['runs']}")
st.button("Again")
'''


class Road:
    def __init__(self, console, front, outside, pages, browser):
        self.console, self.front, self.outside, self.pages, self.browser = console, front, outside, pages, browser

    def auth_calls(self):
        return tuple(self.console.count(p) for p in AUTH_CALLS)

    def open(self, front, cookie=None):
        b = self.browser
        b.clear_cookies()
        if cookie:
            b.set_cookie("refresh_token", cookie, front.url)
        b.goto(front.url + APP_PATH)


@pytest.fixture(scope="module")
def road(tmp_path_factory):
    app = tmp_path_factory.mktemp("sales_app")
    (app / "Home.py").write_text(HOME_PAGE)
    with ConsoleAPI() as console:
        env = {"HOME": str(tmp_path_factory.mktemp("home")),
               "PYTHONPATH": os.path.abspath(SRC), "KVR_APP_ID": "7", "KVR_APP_PREFIX": "ap1",
               "KVR_APP_NAME": "sales", "KVR_APP_VERSION": "1",
               "KVR_JWT_PUBLIC_KEY": base64.b64encode(console.public_key_pem.encode()).decode(),
               "KVR_JWT_ISSUER": ISSUER, "KVR_PRIMARY_PROTOCOL": "http"}
        pages = PageServer(str(app / "Home.py"), APP_PATH, env)
        front, outside = page_front(console, pages), page_front(console, pages)
        env["KVR_K8S_HOSTS"] = front.url.split("://")[1]
        with pages, front, outside, browser.Browser() as b:
            yield Road(console, front, outside, pages, b)


def test_signed_in_with_the_cookie_and_kept_for_reruns(road):
    b, before = road.browser, road.auth_calls()
    road.open(road.front, road.console.make_token("refresh"))
    b.wait_for(lambda: "Signed in as ada, run 1" in b.text())
    assert b.title() == "Sales | Kelvara AI"
    assert road.auth_calls() == (before[0] + 1, before[1] + 1)
    b.wait_for(lambda: b.cookies(road.front.url).get("theme") == "dark")
    b.screenshot("stagekit_signed_in")
    b.evaluate("[...document.querySelectorAll('button')].find(x => x.innerText.trim() == 'Again').click()")
    b.wait_for(lambda: "Signed in as ada, run 2" in b.text())
    assert road.auth_calls() == (before[0] + 1, before[1] + 1)


def test_without_the_cookie_the_browser_ends_on_the_login_page(road):
    b = road.browser
    road.open(road.front)
    target = road.front.url + "/authx/accounts/login/?next=" + APP_PATH
    b.wait_for(lambda: b.url() == target)
    b.screenshot("stagekit_login_redirect")
    assert "refresh_token" not in b.cookies(road.front.url)


def test_a_front_outside_the_region_hosts_is_refused(road):
    b, requests = road.browser, len(road.console.requests)
    road.open(road.outside, road.console.make_token("refresh"))
    b.wait_for(lambda: "is not a host of this app's region" in b.text())
    assert f"Origin '{road.outside.url}'" in b.text() and "Signed in" not in b.text()
    b.screenshot("stagekit_outside_origin")
    assert len(road.console.requests) == requests
