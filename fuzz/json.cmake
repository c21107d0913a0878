vk_add_fuzzer(json SOURCE ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp LIBS vk_json)
