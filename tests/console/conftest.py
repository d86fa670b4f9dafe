import pytest

from kelvaracore.api_k8s import K8sConfig
from kelvaracore.skyframe import K8sRegion
from standins.console_api import USER_EMAIL, USERNAME, console_api  # noqa: F401  (fixture)


@pytest.fixture
def region(console_api):  # noqa: F811
    conf = K8sConfig(host_url=console_api.url, email=USER_EMAIL, username=USERNAME,
                     refresh_token=console_api.make_token("refresh"))
    return K8sRegion(conf)


@pytest.fixture
def client(region):
    from kelvaracore.deckcaller import Deckcaller
    return Deckcaller(region)
