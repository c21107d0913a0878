vk_add_fuzzer(format_online SOURCE ${CMAKE_CURRENT_LIST_DIR}/format_online_fuzz.cpp LIBS vk_studio_core)
