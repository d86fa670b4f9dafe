"""Helpers shared by the cloud data model tests (a module of its own name, so
it never collides with another folder's conftest)."""
from kelvaracore.api_k8s import K8sConfig


def login(host, user, region_name=None, email=None):
    return K8sConfig(host_url=f"https://{host}", email=email or f"{user}@x.io", username=user,
                     refresh_token=f"refresh-{user}", region_name=region_name)
