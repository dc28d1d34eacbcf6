/*
 * Builds the command tree once and turns a failed run into an exit status.
 */
#include "cmd/root.h"

#include <cstdlib>
#include <iostream>

#include "cmd/start.h"

namespace zelvar::cmd {

flags::Command& RootCmd() {
  // Never deleted, so the tree stays usable during static destruction.
  static flags::Command* root = [] {
    auto* cmd = new flags::Command("zelvar", "", "");
    cmd->AddCommand(NewStartCmd());
    return cmd;
  }();
  return *root;
}

void Execute(const std::vector<std::string>& args) {
  Status status = RootCmd().Execute(args, std::cout, std::cerr);
  if (status.ok()) return;
  std::cout << status.message() << std::endl;
  std::exit(255);
}

}  // namespace zelvar::cmd
