# Every extension module of the package, by dotted name (one line each).
qm_add_module(quillmere._launcher)
qm_add_module(quillmere.utils.config)
qm_add_module(quillmere.agents.tools.__toolpkg)
qm_add_module(quillmere.registry.kitroster)
qm_add_module(quillmere.agents.tools.latecaller)
qm_add_module(quillmere.agents.tools.kitsmith)
