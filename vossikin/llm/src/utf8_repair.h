// Model output is a run of token bytes; a byte-level vocabulary can end a reply inside a
// character or produce stray bytes. The text core's repair turns them into valid UTF-8.
#pragma once

#include "vk/text.h"

namespace vk::llm {

using vk::text::repair_utf8;

}  // namespace vk::llm
