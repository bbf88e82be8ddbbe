# Every extension module of the package, by dotted name (one line each).
qm_add_module(quillmere._launcher)
qm_add_module(quillmere.utils.config)
qm_add_module(quillmere.agents.tools.__toolpkg)
qm_add_module(quillmere.vectorstores.filtering)
qm_add_module(quillmere.vectorstores.factory)
qm_add_module(quillmere.vectorstores.base)
qm_add_module(quillmere.vectorstores.providers.flatvault)
qm_add_module(quillmere.vectorstores.providers.vaultmill)
