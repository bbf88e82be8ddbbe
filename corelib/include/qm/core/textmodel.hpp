// Pieces shared by the text-model and chat-model modules: platform imports, pydantic
// record fields, batch results, service-error wrapping and command-line logging.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "qm/interop.hpp"

namespace qm::core {

// m.<name> = <module>.<name> for each name (as "from module import a, b" does).
void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names);


// One validated record field declared with pydantic's Field: required when deflt is null.
struct FieldDecl {
  const char* name;
  py::object type;
  py::object deflt;
  const char* description;
};
ClassBuilder& declare_fields(ClassBuilder& b, std::initializer_list<FieldDecl> fields);

// LLMResult whose generations hold one Generation(text=...) per prompt, in prompt order;
// `answer` produces each prompt's text.
py::object generate_each(py::handle prompts, const std::function<py::object(py::object prompt)>& answer);

// [{"role": "user", "content": prompt}]
py::list user_message(py::handle prompt);

// The content of client.invoke([user message]) with white space stripped at both ends;
// an ordinary error of the call or of reading the reply becomes
// RuntimeError(error_prefix + its text), with the caught error as context.
py::object ask_stripped(py::handle client, py::handle prompt, const std::string& error_prefix);

// One prompt of the Grok and OpenAI text models: logs model_line, calls self._call(prompt,
// **call_kwargs), logs "Text generated: " + the text and then the elapsed wall-clock seconds,
// as "Generation completed in %s seconds." with the seconds as the logging argument
// (elapsed_as_argument) or joined into the text. Returns the text.
py::object timed_generation(py::handle logger, const std::string& model_line, py::handle self, py::handle prompt,
                            py::dict call_kwargs, bool elapsed_as_argument);

// Adds xai_api_base=XAI_BASE_URL to the keywords of an xAI chat client when the variable is
// set and the keywords name no base of their own, so that a compatible server (or a test's
// loopback fake) can be addressed.
void add_xai_base_url(py::dict kwargs);

// Raises RuntimeError(prefix + str(caught)) with the caught error as its context.
[[noreturn]] void raise_service_error(const std::string& prefix, const py::error_already_set& caught);

// A handler on standard output at DEBUG with "%(asctime)s - %(levelname)s - %(message)s",
// added to the logger, whose level becomes DEBUG too.
void log_to_stdout(py::handle logger);

}  // namespace qm::core
