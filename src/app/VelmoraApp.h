#pragma once

namespace velmora {

// The process: parses the command line, makes the application object (a desktop one, or a plain
// event loop when headless), keeps one instance per user, and runs the delegate.
class VelmoraApp {
  public:
    static int run(int argc, char** argv);
};

} // namespace velmora
