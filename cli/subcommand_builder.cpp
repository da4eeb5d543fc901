/*
 * Each adder binds a CLI11 option to storage held in keep_ by shared_ptr, so the storage outlives
 * the adder call and stays valid while CLI11 parses into it. The adder also queues a finisher
 * closure. After a parse that chose the subcommand, finish runs those closures, turning the
 * storage into named fields. An absent value becomes null unless a default is given, and flags
 * become booleans.
 */
#include "cli/subcommand_builder.h"

#include "common/cli_converters.h"

namespace qel::cli {
namespace {

using json = nlohmann::ordered_json;

// rfind from position 0 tests only the prefix.
bool is_option(const std::string& name) { return name.rfind("--", 0) == 0; }

// The field a positional or option fills: its name without the dashes, inner
// dashes as underscores.
std::string field_of(const std::string& name) {
  // "--max-lines" gives "max_lines"; a positional such as "input" stays as it is.
  std::string field = is_option(name) ? name.substr(2) : name;
  for (char& c : field)
    if (c == '-') c = '_';
  return field;
}

}  // namespace

SubcommandBuilder& SubcommandBuilder::text(const std::string& name, const TextSpec& spec) {
  const std::string field = field_of(name);
  const std::optional<std::string> def = spec.default_value;
  // Starting from the default lets the finisher write it when the option is absent.
  auto storage = std::make_shared<std::string>(def.value_or(""));
  CLI::Option* opt = app_->add_option(name, *storage, spec.help_text);
  if (spec.is_required) opt->required();
  if (!spec.metavar_text.empty()) opt->type_name(spec.metavar_text);
  if (!spec.choices.empty()) opt->check(CLI::IsMember(spec.choices));
  if (def && !spec.is_required) opt->default_str(*def);
  // Positionals are left alone; an option given twice keeps its last value.
  if (is_option(name)) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  keep(storage);
  finishers_.push_back([=](json& fields) {
    if (opt->count() > 0 || def) fields[field] = *storage;
    else fields[field] = nullptr;
  });
  return *this;
}

SubcommandBuilder& SubcommandBuilder::integer(const std::string& name, const IntegerSpec& spec) {
  const std::string field = field_of(name);
  const std::optional<std::int64_t> def = spec.default_value;
  // Kept as text and converted only at finish, where strict_integer's result is dereferenced, so
  // the option's own check must already have accepted the text.
  auto storage = std::make_shared<std::string>();
  CLI::Option* opt = add_strict_integer_option(*app_, name, *storage, spec.range, spec.help_text);
  // The storage stays empty, so the finisher writes def itself when the option is absent.
  if (def) opt->default_str(std::to_string(*def));
  keep(storage);
  finishers_.push_back([=](json& fields) {
    if (opt->count() > 0) fields[field] = *strict_integer(*storage);
    else if (def) fields[field] = *def;
    else fields[field] = nullptr;
  });
  return *this;
}

SubcommandBuilder& SubcommandBuilder::flag(const std::string& name, const std::string& help) {
  const std::string field = field_of(name);
  CLI::Option* opt = add_plain_flag(*app_, name, help);
  finishers_.push_back([=](json& fields) { fields[field] = opt->count() > 0; });
  return *this;
}

SubcommandBuilder& SubcommandBuilder::exclusive(const std::string& one, const std::string& other) {
  // Both options must already be added, because get_option looks them up by name.
  app_->get_option(one)->excludes(app_->get_option(other));
  return *this;
}

SubcommandBuilder& SubcommandBuilder::repeatable(const std::string& name, const std::string& metavar,
                                                 const std::string& help) {
  const std::string field = field_of(name);
  auto storage = std::make_shared<std::vector<std::string>>();
  // Each occurrence takes exactly one word and all occurrences are kept; allow_extra_args(false)
  // stops one occurrence taking the words after it.
  CLI::Option* opt = app_->add_option(name, *storage, help)
                         ->type_name(metavar)
                         ->expected(1)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                         ->allow_extra_args(false);
  keep(storage);
  finishers_.push_back([=](json& fields) {
    if (opt->count() > 0) fields[field] = *storage;
    else fields[field] = nullptr;
  });
  return *this;
}

SubcommandBuilder& SubcommandBuilder::word_list(const std::string& name) {
  const std::string field = field_of(name);
  auto storage = std::make_shared<std::vector<std::string>>();
  app_->add_option(name, *storage)->required();
  keep(storage);
  finishers_.push_back([=](json& fields) { fields[field] = *storage; });
  return *this;
}

SubcommandBuilder& SubcommandBuilder::rest(const std::string& syntax) {
  app_->prefix_command();
  app_->footer("rest: " + syntax);
  CLI::App* app = app_;
  finishers_.push_back([=](json& fields) { fields["rest"] = app->remaining(); });
  return *this;
}

void SubcommandBuilder::finish(json& fields) const {
  // Finishers run in declaration order, so the ordered_json fields follow that order.
  for (const auto& f : finishers_) f(fields);
}

}  // namespace qel::cli
