"""Fixture for the platform smoke tests: a guard that refuses any connection off this machine."""

from fakes.web_fake import no_network  # noqa: F401 (fixture)
