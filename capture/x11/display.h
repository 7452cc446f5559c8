// A connection to the X server with error trapping, atoms and property readers.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace dc::capture::x11 {

// Thrown from Xlib's fatal I/O error handler when the connection to the server is lost. A display
// that threw is never used or closed again.
class ConnectionLost : public std::runtime_error {
 public:
  ConnectionLost() : std::runtime_error("conexão com o servidor X perdida") {}
};

// Installs the process-wide X error handlers once: protocol errors outside a trap are logged
// (debug) instead of ending the process; a lost connection throws ConnectionLost.
void install_error_handlers();

class XDisplay {
 public:
  // Opens $DISPLAY; nullopt with the reason in `error` when it cannot.
  static std::optional<XDisplay> open(std::string* error = nullptr);
  XDisplay(XDisplay&& other) noexcept : display_(other.display_), atoms_(std::move(other.atoms_)) {
    other.display_ = nullptr;
  }
  XDisplay& operator=(XDisplay&&) = delete;
  ~XDisplay();

  Display* get() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name);
  // Drops the connection without closing it (after ConnectionLost).
  void abandon() { display_ = nullptr; }

  // Property readers; nullopt when the property is missing, of another type or unreadable.
  std::optional<std::vector<unsigned long>> cardinals(::Window w, const char* property);
  std::optional<std::vector<Atom>> atoms(::Window w, const char* property);
  std::optional<std::vector<::Window>> windows(::Window w, const char* property);
  std::optional<std::string> utf8_string(::Window w, const char* property);
  std::optional<std::string> latin1_string(::Window w, const char* property);

 private:
  explicit XDisplay(Display* d) : display_(d) {}
  std::optional<std::vector<unsigned char>> raw_property(::Window w, Atom property, Atom type, int* format,
                                                          unsigned long* items);
  Display* display_;
  std::unordered_map<std::string, Atom> atoms_;
};

// Runs `fn` with X protocol errors trapped; returns false when an error was raised. Traps do not nest.
template <class F>
bool trapped(Display* display, F&& fn);

bool trap_begin(Display* display);
bool trap_end(Display* display);  // syncs; true when no error happened
void trap_abort();                 // ends the trap without syncing

template <class F>
bool trapped(Display* display, F&& fn) {
  trap_begin(display);
  try {
    fn();
  } catch (...) {
    trap_abort();
    throw;
  }
  return trap_end(display);
}

}  // namespace dc::capture::x11
