// Where an S3 client's region and credentials come from.
//
// Region: the given one, else AWS_REGION, AWS_DEFAULT_REGION, the profile's
// "region" in the shared config file (AWS_CONFIG_FILE, default
// ~/.aws/config), else "us-east-1".
// Credentials: the given keys when both are non-empty; else
// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN); else
// the profile's aws_access_key_id / aws_secret_access_key /
// aws_session_token in the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials). The profile is
// AWS_PROFILE, else "default". No instance-metadata service is asked: an
// agent on a machine with an instance role needs keys in one of these places.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/s3_signing.h"

namespace qel::s3 {

std::string resolve_region(const std::string& given);

// Absent when no source holds both keys.
std::optional<Credentials> resolve_credentials(const std::string& access_key, const std::string& secret_key);

// The shared config and credentials files the region and credentials may be
// read from, as named by the environment (they need not exist).
std::vector<std::string> settings_files();

}  // namespace qel::s3
