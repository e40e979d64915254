# Voice messages in ptt_media: the MP3 writer and the SILK-to-MP3 transcoding (FFmpeg), and the
# HTTP downloader (libcurl). Included by this folder's CMakeLists.txt.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PTT_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswresample)
find_package(CURL REQUIRED)

target_sources(ptt_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_transcoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/byte_ring_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_downloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mp3_file_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_downloads.cpp)
target_link_libraries(ptt_media PUBLIC PkgConfig::PTT_FFMPEG CURL::libcurl)
