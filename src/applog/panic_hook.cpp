/*
 * Logs why the process is terminating, then passes control to the handler that was installed
 * before. That handler is kept in an atomic because termination can start on any thread.
 */
#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "src/applog/applog.h"

namespace corvandel::applog {
namespace {

std::atomic<std::terminate_handler> previous_handler{nullptr};

// The failure's text when it carries one.
std::string panic_message() {
  std::exception_ptr current = std::current_exception();
  // Termination without an active exception, such as destroying a joinable thread, lands here.
  if (!current) return "non-string panic payload";
  try {
    // Rethrowing is how the exception's type is found: the catch clauses sort it.
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "non-string panic payload";
  } catch (...) {
    return "non-string panic payload";
  }
}

[[noreturn]] void on_terminate() {
  write(panic_line("unknown location", panic_message()));
  if (std::terminate_handler previous = previous_handler.load()) previous();
  // Reached when no earlier handler exists or it returned; a terminate handler must not return.
  std::abort();
}

}  // namespace

std::string panic_line(std::string_view location, std::string_view message) {
  std::string line = "panic at ";
  line.append(location).append(": ").append(message);
  return line;
}

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // Installed twice, the hook must not become its own predecessor.
  if (previous != on_terminate) previous_handler.store(previous);
}

}  // namespace corvandel::applog
