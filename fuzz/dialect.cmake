vk_add_fuzzer(dialect SOURCE ${CMAKE_CURRENT_LIST_DIR}/dialect_fuzz.cpp LIBS vk_dialect vk_text)
