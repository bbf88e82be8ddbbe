// The factory's second build: the same class, keys, messages and command line, with
// its own logger name; its "grok" branch loads the Grok client module before it
// reads the xAI key.
#define QM_FACTORY_LEAF mindsmith
#define QM_GROK_IMPORT_FIRST 1
#include "mindmill.cpp"
