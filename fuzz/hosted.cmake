vk_add_fuzzer(hosted_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/hosted_reply_fuzz.cpp LIBS vk_hosted vk_json vk_text)
