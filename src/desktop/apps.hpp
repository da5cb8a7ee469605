#pragma once
// Launching and closing applications.
#include <string>

#include "rt/result.hpp"

namespace tarvonic::apps::imp {
// Stand-ins until the XDG launcher is built: both refuse.
rt::Result<void> launch(const std::string& id);
rt::Result<void> close(const std::string& id);
}  // namespace tarvonic::apps::imp
