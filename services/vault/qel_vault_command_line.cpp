#include "services/vault/qel_vault_command_line.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "common/cli_converters.h"
#include "common/interrupts.h"
#include "common/program_top_level.h"
#include "common/replayable_input.h"
#include "common/same_file.h"
#include "common/server_process.h"
#include "container/stream_table.h"
#include "server/http_server.h"
#include "services/vault/vault_endpoint.h"

namespace qel::vault {

namespace {

int serve(const VaultConfig& given, int port) {
  // A grantee or an authority that hangs up ends its own exchange, never
  // the endpoint.
  prepare_server_process();
  // What is printed (the start-up lines) must not land in the container
  // served (`>> t.qel`): every query reads it again.
  refuse_outputs_among_inputs({}, {given.container});
  // Every query reads the container again: a pipe is read once, here, and
  // the copy serves for the whole run.
  const ReplayableInput container(given.container);
  VaultConfig config = given;
  config.container = container.path();
  if (!is_queryable_qel(config.container)) {
    std::cout << "error: container is not a queryable .qel (compress with keep_queryable=True / --optimize query)"
              << std::endl;
    return 1;
  }
  // Ctrl-C ends the serving loop and the program returns normally.
  enable_graceful_interrupts();
  http::ServerOptions options;
  options.host = "0.0.0.0";
  options.port = port;
  options.http11 = false;
  options.methods = {"GET", "POST"};
  options.server_name = "qel-vault";
  // A chunked query body is judged by the limit a Content-Length is.
  options.max_chunked_body_bytes = MAX_QUERY_BODY;
  options.io_timeout = std::chrono::seconds(30);
  options.report_handler_errors = false;
  options.error_form = vault_error_body;
  // The handler keeps its own copy: one still running when a stop leaves it
  // (ServerOptions::stop_grace) may outlive this function.
  http::HttpServer server(options, [config](http::HttpExchange& ex) { handle_vault_request(ex, config); });
  const std::string bound = std::to_string(server.port());
  std::cout << "QEL Vault self-host: serving " << container.given() << " on :" << bound << "\n"
            << "  control plane: " << config.vault_url
            << "  \xc2\xb7  grantees POST {token, sql} to http://<this-host>:" << bound << "/query\n"
            << "  the container never leaves this machine; only metered, audited query RESULTS are returned."
            << std::endl;
  server.run();
  return 0;
}

}  // namespace

int run_qel_vault(const std::vector<std::string>& words, std::chrono::milliseconds grant_deadline) {
  return run_top_level([&] {
    CLI::App app{"the clean-room query endpoint: grantees query a container that never leaves this machine",
                 "qel vault"};
    CLI::App* serve_cmd = app.add_subcommand("serve", "self-host the clean-room query endpoint for a container");
    VaultConfig config;
    config.vault_url = DEFAULT_VAULT_URL;
    config.grant_deadline = grant_deadline;
    std::string port_text = "8799";
    serve_cmd->add_option("container", config.container)->required();
    serve_cmd->add_option("--vault-url", config.vault_url, "QEL Vault control plane base URL")
        ->default_str(DEFAULT_VAULT_URL)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    add_strict_integer_option(*serve_cmd, "--port", port_text, from_to(0, 65535))->default_str("8799");
    std::string max_reply_text = std::to_string(DEFAULT_MAX_REPLY_MB);
    add_strict_integer_option(*serve_cmd, "--max-reply-mb", max_reply_text, from_to(1, MAX_REPLY_MB_LIMIT),
                              "the largest query reply sent, in MiB; a larger one is refused (422 reply_too_large)")
        ->default_str(std::to_string(DEFAULT_MAX_REPLY_MB));
    if (words.empty()) {
      std::cout << app.help();
      return 1;
    }
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    if (const auto status = parse_or_exit_status(app, reversed)) return *status;
    if (!serve_cmd->parsed()) {
      std::cout << app.help();
      return 1;
    }
    const auto port = *strict_integer(port_text);
    const auto max_reply_mb = *strict_integer(max_reply_text);
    config.max_reply_bytes = static_cast<std::uint64_t>(max_reply_mb) << 20;
    return serve(config, static_cast<int>(port));
  });
}

}  // namespace qel::vault
