"""Local stand-in servers for the services the package talks to. They listen
on loopback only and are started by the tests that need them."""
