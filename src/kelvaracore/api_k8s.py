"""Console API records: saved region logins, tokens, models, apps and add-ons."""


from pydantic import BaseModel, Field


class K8sAuthToken(BaseModel):
    """The token pair of a console login. The tokens stay out of repr()."""

    refresh_token: str | None = Field(default=None, repr=False)
    access_token: str | None = Field(default=None, repr=False)
    username: str | None = None


class K8sConfig(BaseModel):
    """A saved region login: the console host, the user and their tokens.

    Its mapping form (`to_dict`) is what a "k8s_config_" section of core.conf
    holds; `from_dict` reads such a section back (lower-case keys, text
    values, unknown keys ignored). Tokens and the kept password stay out of
    repr(); the configuration file holding them is readable by its owner alone.
    """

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


class ModelVersionInfo(BaseModel):
    """One version of a deployed model. Its tag ("v" + version) names the
    version as one path segment on the model host."""

    version: str | None = None

    @staticmethod
    def create_from_version(version) -> "ModelVersionInfo":
        return ModelVersionInfo(version=None if version is None else str(version))

    @property
    def version_tag(self) -> str:
        return f"v{self.version}"
