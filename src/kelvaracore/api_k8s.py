"""Console API records: saved region logins, tokens, models, apps and add-ons."""


from enum import Enum

from pydantic import ConfigDict, Field

from kelvaracore._records import Record as _Record


class K8sAuthToken(_Record):
    """The token pair of a console login. The tokens stay out of repr()."""
    model_config = ConfigDict(defer_build=True)

    refresh_token: str | None = Field(default=None, repr=False)
    access_token: str | None = Field(default=None, repr=False)
    username: str | None = None


class K8sConfig(_Record):
    """A saved region login: the console host, the user and their tokens.

    Its mapping form (`to_dict`) is what a "k8s_config_" section of core.conf
    holds; `from_dict` reads such a section back (lower-case keys, text
    values, unknown keys ignored). Tokens and the kept password stay out of
    repr(); the configuration file holding them is readable by its owner alone.
    """
    model_config = ConfigDict(defer_build=True)

    host_url: str | None = None
    email: str | None = None
    username: str | None = None
    refresh_token: str | None = Field(default=None, repr=False)
    access_token: str | None = Field(default=None, repr=False)
    region_name: str | None = None
    cluster_name: str | None = None
    password: str | None = Field(default=None, repr=False)

    @property
    def host_dns(self) -> str:
        """The host URL without its scheme."""
        return (self.host_url or "").replace("https://", "").replace("http://", "")

    @property
    def key(self) -> str:
        """The login's key: user name, "@" and host."""
        return f"{self.username}@{self.host_dns}"

    @property
    def ssl(self) -> bool:
        """Whether the console is reached over TLS."""
        return (self.host_url or "").lower().startswith("https://")

    @property
    def hash_text(self) -> str:
        """Text identifying the login: host and e-mail."""
        return f"{self.host_dns}|{self.email}"

    @property
    def hash_key(self) -> str:
        """32 hexadecimal digits derived from `hash_text`."""
        import hashlib
        return hashlib.md5(self.hash_text.encode("utf-8"), usedforsecurity=False).hexdigest()

    @property
    def password_in_plain_text(self) -> str | None:
        return self.password

    def set_password(self, password: str | None) -> None:
        """Keep the password with the login."""
        self.password = password

    def to_dict(self) -> dict:
        """The mapping form, without unset fields."""
        return self.model_dump(exclude_none=True)

    @staticmethod
    def from_dict(d: dict) -> "K8sConfig":
        return K8sConfig.model_validate({k: v for k, v in dict(d).items() if k in K8sConfig.model_fields})


class ModelVersionInfo(_Record):
    """One version of a deployed model. Its tag ("v" + version) names the
    version as one path segment on the model host."""
    model_config = ConfigDict(defer_build=True)

    version: str | None = None

    @staticmethod
    def create_from_version(version) -> "ModelVersionInfo":
        return ModelVersionInfo(version=None if version is None else str(version))

    @property
    def version_tag(self) -> str:
        return f"v{self.version}"


class AppVersionInfo(_Record):
    """One version of a deployed app. Its tag ("v" + version) names the
    version as one path segment on the app host."""
    model_config = ConfigDict(defer_build=True)

    version: str | None = None

    @staticmethod
    def create_from_version(version) -> "AppVersionInfo":
        return AppVersionInfo(version=None if version is None else str(version))

    @property
    def version_tag(self) -> str:
        return f"v{self.version}"


# --- Console records: cluster, models, apps and add-on services ----------------

class K8sClusterDefinition(_Record):
    """The cluster a region runs on, as its console describes it."""
    model_config = ConfigDict(defer_build=True)

    name: str | None = None
    region_name: str | None = None


class ModelPrefix(_Record):
    model_config = ConfigDict(defer_build=True)
    key: str
    prefix: str


class AppPrefix(_Record):
    model_config = ConfigDict(defer_build=True)
    key: str
    prefix: str
    visible_name: object = ""
    description: object = ""
    icon: object = ""
    sort_order: int | None = None
    has_extra_conf: bool = False


class ModelDeployment(_Record):
    model_config = ConfigDict(defer_build=True)
    key: str
    name: str
    worker_type: object = ""
    scaling: str = ""
    startup_script: bool = False
    custom_image: object = ""


class AppDeploymentSetting(ModelDeployment):
    db_enabled: bool = False


class ModelMetaVersion(_Record):
    model_config = ConfigDict(defer_build=True, protected_namespaces=())

    version_id: int
    version: str
    model_deployment: ModelDeployment
    stage: str | None = None


class AppMetaVersion(_Record):
    model_config = ConfigDict(defer_build=True)
    version_id: int
    version: str
    app_deployment_setting: AppDeploymentSetting
    stage: str | None = None


class ModelMeta(_Record):
    model_config = ConfigDict(defer_build=True, protected_namespaces=())

    model_id: int
    name: str
    model_prefix: ModelPrefix
    model_versions: list[ModelMetaVersion] = []


class AppMeta(_Record):
    model_config = ConfigDict(defer_build=True)
    app_id: int
    name: str
    app_prefix: AppPrefix
    app_versions: list[AppMetaVersion] = []
    visible_name: object = ""
    description: object = ""
    owner_email: object = ""
    icon: object = ""
    sort_order: int | None = None
    has_extra_conf: bool = False
    has_secrets: bool = False


class ExternalServiceType(str, Enum):
    """Kinds of a region's add-on services, valued by the console's texts."""

    AIRFLOW = "airflow"
    MLFLOW = "mlflow"
    GRAFANA = "grafana"
    SUPERSET = "superset"
    HARBOR = "harbor"
    GITEA = "gitea"
    CUSTOM = "custom"

    @staticmethod
    def from_value(value) -> "ExternalServiceType | None":
        """The member named or valued by `value` (any letter case), else None."""
        text = str(value).lower()
        for member in ExternalServiceType:
            if text in (member.value, member.name.lower()):
                return member
        return None


class ExternalService(_Record):
    """An add-on service of a region."""
    model_config = ConfigDict(defer_build=True)

    key: str
    service_type: ExternalServiceType = ExternalServiceType.CUSTOM
    name: str
    url: object = None
    oauth_key: object = None
    db_key: object = None
    obj_key: object = None
    git_key: object = None
    configuration: object = None


class WorkflowService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.AIRFLOW


class ExperimentService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.MLFLOW


class ObservabilityService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.GRAFANA


class SupersetService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.SUPERSET


class HarborService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.HARBOR


class GiteaService(ExternalService):
    service_type: ExternalServiceType = ExternalServiceType.GITEA


class AddOn:
    """An add-on of a region: one of the region's external services, with the
    region that lists it."""

    def __init__(self, external_service: ExternalService, region=None):
        self.external_service = external_service
        self.region = region

    @property
    def key(self) -> str:
        """The add-on's key in its region."""
        return self.external_service.key

    def open(self) -> None:
        """Opens the add-on's URL in the web browser (the URL is also printed,
        for a machine where no browser opens); ValueError when the add-on has
        no URL."""
        from kelvaracore.util import BrowserHelper
        url = self.external_service.url
        if not url:
            raise ValueError(f"The add-on {self.key!r} has no URL to open.")
        BrowserHelper.smart_open(str(url))
