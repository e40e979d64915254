# ptt_engine: groups, listening, speaking, calls and voice messages on top of the signalling
# client. It sees only the media library's header: executables link the real library, tests
# the double.
add_library(ptt_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/ptt_engine.cpp)
target_include_directories(ptt_engine PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ptt_engine PUBLIC ptt ptt_media ptt_config poc_sdk_api)
ptt_set_warnings(ptt_engine)
