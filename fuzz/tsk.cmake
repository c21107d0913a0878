vk_add_fuzzer(tsk SOURCE ${CMAKE_CURRENT_LIST_DIR}/tsk_fuzz.cpp LIBS vk_tsk vk_fs)
