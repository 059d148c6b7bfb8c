# Download addresses and SHA-256 digests of the managed FFmpeg packages, one
# pair per archive. Empty by default: an empty address makes the managed
# install fail at once without contacting anyone.
set(_ffmpeg_assets
  LINUX_X64
  LINUX_ARM64
  WINDOWS_X64
  MACOS_X64_FFMPEG MACOS_X64_FFPROBE
  MACOS_ARM64_FFMPEG MACOS_ARM64_FFPROBE)
set(_ffmpeg_assets_header "// Generated from the CMake cache (cmake/ffmpeg_assets.cmake).\n#pragma once\n")
foreach(a ${_ffmpeg_assets})
  set(SELVANE_FFMPEG_${a}_URL "" CACHE STRING "managed FFmpeg archive address (${a})")
  set(SELVANE_FFMPEG_${a}_SHA256 "" CACHE STRING "managed FFmpeg archive SHA-256 (${a})")
  string(APPEND _ffmpeg_assets_header
    "#define SELVANE_FFMPEG_${a}_URL \"\${SELVANE_FFMPEG_${a}_URL}\"\n"
    "#define SELVANE_FFMPEG_${a}_SHA256 \"\${SELVANE_FFMPEG_${a}_SHA256}\"\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/selvane_ffmpeg_assets.hpp
  CONTENT "${_ffmpeg_assets_header}")
