// gguf_gen: writes a tiny random llama-architecture GGUF model for tests and measurements.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <optional>

#include "gguf_gen.h"
#include "vk/command_line.h"
#include "vk/version.h"

// Binds the options straight to the fields of TinyModelOptions, so the defaults shown in the help
// are the struct's own.
int main(int argc, char** argv) {
  CLI::App app{"Write a tiny llama-architecture GGUF model with random weights", "gguf_gen"};
  app.set_version_flag("--version", vk::version_line("gguf_gen"));
  std::string out;
  vk::gguf_gen::TinyModelOptions o;
  std::string favour;
  app.add_option("output", out, "The .gguf file to write")->required();
  app.add_option("--embd", o.n_embd, "Embedding width")->capture_default_str();
  app.add_option("--layers", o.n_layer, "Number of layers")->capture_default_str();
  app.add_option("--heads", o.n_head, "Attention heads")->capture_default_str();
  app.add_option("--ff", o.n_ff, "Feed-forward width")->capture_default_str();
  app.add_option("--seed", o.seed, "Seed of the random weights")->capture_default_str();
  app.add_option("--favour", favour, "A vocabulary entry that wins every step (e.g. \xE2\x96\x81ok)");
  // A returned status ends the program with that code; generation goes on only without one.
  if (const std::optional<int> status = vk::parse_command_line(app, argc, argv)) return *status;
  if (!favour.empty()) o.favoured_token = favour;
  // Has to follow parsing. Left at its default of 4, the group count would make --heads 2 fail the
  // divisibility check.
  o.n_head_kv = o.n_head;
  // Inconsistent sizes and an unknown favoured token arrive here as exceptions and become a
  // message and exit status 1.
  try {
    vk::gguf_gen::write_tiny_llama_gguf(out, o);
  } catch (const std::exception& e) {
    std::cerr << "gguf_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
