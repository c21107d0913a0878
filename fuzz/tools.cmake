vk_add_fuzzer(tool_payload SOURCE ${CMAKE_CURRENT_LIST_DIR}/tool_payload_fuzz.cpp LIBS vk_tools vk_json vk_text)
