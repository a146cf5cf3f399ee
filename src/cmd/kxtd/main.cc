/*
 * Process entry point; passes the arguments to the agent program's Main.
 */
#include "cmd/kxtd/app.h"

int main(int argc, char** argv) { return kx::cmd::kxtd::Main(argc, argv); }
