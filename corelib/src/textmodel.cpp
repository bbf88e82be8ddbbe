/*
 * Shared pieces for text-model wrappers: copying names from another module, declaring pydantic
 * fields on built classes, wrapping per-prompt answers as a LangChain LLMResult, asking a chat
 * client one question, timing and logging a generation, and routing configuration and errors.
 */
#include "qm/core/textmodel.hpp"

#include "qm/core/calllog.hpp"

namespace qm::core {

using namespace pybind11::literals;

void import_names(py::module_ m, const char* module, std::initializer_list<const char*> names) {
  py::object source = py::module_::import(module);
  for (const char* n : names) m.attr(n) = source.attr(n);
}

// Each field is annotated and given a pydantic Field; one without a default gets Ellipsis and is
// required.
ClassBuilder& declare_fields(ClassBuilder& b, std::initializer_list<FieldDecl> fields) {
  static Lazy field("pydantic", "Field");
  for (const auto& f : fields) {
    b.annotate(f.name, f.type);
    if (f.deflt)
      b.attr(f.name, field("default"_a = f.deflt, "description"_a = f.description));
    else
      b.attr(f.name, field(py::ellipsis(), "description"_a = f.description));
  }
  return b;
}

// Each prompt gets its own one-element list of Generation, in prompt order, which is the nested
// shape LLMResult expects.
py::object generate_each(py::handle prompts, const std::function<py::object(py::object prompt)>& answer) {
  static Lazy generation("langchain_core.outputs", "Generation"), llm_result("langchain_core.outputs", "LLMResult");
  py::list generations;
  for (auto prompt : prompts) {
    py::list one;
    one.append(generation("text"_a = answer(py::reinterpret_borrow<py::object>(prompt))));
    generations.append(one);
  }
  return llm_result("generations"_a = generations);
}

py::list user_message(py::handle prompt) {
  py::list messages;
  messages.append(py::dict("role"_a = "user", "content"_a = prompt));
  return messages;
}

py::object ask_stripped(py::handle client, py::handle prompt, const std::string& error_prefix) {
  py::list messages = user_message(prompt);
  try {
    // The reply's content is stripped of surrounding whitespace.
    return client.attr("invoke")(messages).attr("content").attr("strip")();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    // An ordinary failure becomes a RuntimeError of prefix plus the error's text, raised in the
    // context of the original; interrupts pass through.
    raise_service_error(error_prefix, e);
  }
}

py::object timed_generation(py::handle logger, const std::string& model_line, py::handle self, py::handle prompt,
                            py::dict call_kwargs, bool elapsed_as_argument) {
  static Lazy now("datetime", "datetime");
  logger.attr("info")(model_line);
  py::object t0 = now.get().attr("now")();
  py::object text = self.attr("_call")(prompt, **call_kwargs);
  logger.attr("info")(py::str("Text generated: ") + text);
  // elapsed is a float of seconds. The flag chooses between logging's own %s formatting and text
  // formatted here.
  py::object elapsed = (now.get().attr("now")() - t0).attr("total_seconds")();
  if (elapsed_as_argument)
    logger.attr("info")("Generation completed in %s seconds.", elapsed);
  else
    logger.attr("info")("Generation completed in " + host::str(elapsed) + " seconds.");
  return text;
}

void add_xai_base_url(py::dict kwargs) {
  py::object base = env_get("XAI_BASE_URL", "");
  // Set only when the environment variable is non-empty and the caller has not given xai_api_base.
  if (truth(base) && !kwargs.contains("xai_api_base")) kwargs["xai_api_base"] = base;
}

[[noreturn]] void raise_service_error(const std::string& prefix, const py::error_already_set& caught) {
  raise_in_context(PyExc_RuntimeError, prefix + host::str(exception_object(caught)), caught);
}

void log_to_stdout(py::handle logger) {
  static Lazy logging("logging"), sys("sys");
  logger.attr("setLevel")(level::DEBUG);
  py::object handler = logging.get().attr("StreamHandler")(sys.get().attr("stdout"));
  handler.attr("setLevel")(level::DEBUG);
  handler.attr("setFormatter")(logging.get().attr("Formatter")("%(asctime)s - %(levelname)s - %(message)s"));
  // Each call adds another handler, so calling it twice prints every line twice.
  logger.attr("addHandler")(handler);
}

}  // namespace qm::core
