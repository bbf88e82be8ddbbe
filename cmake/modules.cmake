# Every extension module of the package, by dotted name (one line each).
qm_add_module(quillmere._launcher)
qm_add_module(quillmere.utils.config)
qm_add_module(quillmere.agents.tools.__toolpkg)
qm_add_module(quillmere.llm.mindport)
qm_add_module(quillmere.llm.localmind)
qm_add_module(quillmere.llm.callscribe)
qm_add_module(quillmere.llm.twinmind)
