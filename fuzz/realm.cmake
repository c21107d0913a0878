vk_add_fuzzer(shard SOURCE ${CMAKE_CURRENT_LIST_DIR}/shard_fuzz.cpp LIBS vk_shard vk_fs)
vk_add_fuzzer(pack SOURCE ${CMAKE_CURRENT_LIST_DIR}/pack_fuzz.cpp LIBS vk_realm vk_fs)
