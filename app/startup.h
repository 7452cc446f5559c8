// The program's start-up order, from the installer hook to the GUI application.
#pragma once

namespace dc::startup {

// Makes the TLS layer ready for the HTTP clients; repeated calls are harmless.
void install_crypto_provider();

// The whole start-up; returns the process's exit status.
int main_entry();

}  // namespace dc::startup
