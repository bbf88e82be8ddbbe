from quillmere.agents.tools.__toolpkg import get_config_param  # noqa: F401
