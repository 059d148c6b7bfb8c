// The release catalog shipped with this build: every desktop release with
// its downloads, newest first. Fallback for the latest-release question.
#include "versioninfo/versioninfo.hpp"

namespace selvane::versioninfo {

// Returns a view of text with static storage duration, so the view stays valid for the whole
// program and no copy is made; shippedCatalog in versioninfo.cpp parses it once.
std::string_view shippedReleaseCatalog() {
    // The raw-string delimiter "catalog" lets the JSON's quotes and parentheses appear unescaped.
    // The text must pass LoadCatalog's checks: the releases array must be non-empty; every entry
    // needs a version and releasedAt that are non-empty after trimming; versions must be unique
    // once a leading "v" is stripped; and latestVersion must match one of them, here "1.10.0"
    // against the first entry. LoadCatalog never sorts, so the newest-first order only matters
    // when latestVersion is blank, because the front entry is then taken as latest.
    static constexpr std::string_view kCatalog = R"catalog({
  "generatedAt": "2026-09-09T08:00:00Z",
  "latestVersion": "1.10.0",
  "releases": [
    {
      "version": "1.10.0",
      "tag": "v1.10.0",
      "releasedAt": "2026-09-09",
      "summary": "新增远程访问通道的心跳与断线重连，登录状态在多个浏览器之间保持一致。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.10.0/selvane-desktop-windows-x64.zip",
          "sha256": "ba6b60de31e8250231f23f7fe5c1d506daf5db1bbff605330c69975bf09b52f9",
          "sizeBytes": 6299326
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.10.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "38eec3e470bdfad7d4bad54545b3f70d987e1ef675d1ca63b4705e341764e8da",
          "sizeBytes": 6371812
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.10.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "dc4ad3b09c6700735914c0367b2657c6e69324b45c2ef4be4fb504a1a1dc0e2f",
          "sizeBytes": 6591376
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.10.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "4b6bfcbefe376fe3ace4f5f3369f75784395d1753bde1f91d70e4c635ade08bf",
          "sizeBytes": 6568254
        }
      ]
    },
    {
      "version": "1.9.0",
      "tag": "v1.9.0",
      "releasedAt": "2026-08-12",
      "summary": "人物识别支持增量刷新，扫描完成后自动更新新视频中的人物。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.9.0/selvane-desktop-windows-x64.zip",
          "sha256": "3dd7d7fb5e7a629b78c7f3161663999fabbdc39ebebeb7c1a59a9aa4445e089b",
          "sizeBytes": 6255707
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.9.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "999db3695a46110cda2d98037e9dc8f01857f8473d5f6e73db878612271c35cb",
          "sizeBytes": 6449129
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.9.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "8374a8f5487af8072d1b7be28e2ffb649f2be988fdff3e3b1e94e8ccd4ece7a9",
          "sizeBytes": 6660725
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.9.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "aba3926585f2e4f9ce4c411ed002b51409cd84e8c294051d8b8e07b7cb5476b5",
          "sizeBytes": 6323781
        }
      ]
    },
    {
      "version": "1.8.2",
      "tag": "v1.8.2",
      "releasedAt": "2026-07-20",
      "summary": "修复播放缓存在重启后偶尔无法恢复的问题，并改进 360p 转码进度显示。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.8.2/selvane-desktop-windows-x64.zip",
          "sha256": "86aac8087833673ee5b1ae5e549f9cd278efa8ea81a5e8022f972b27677f346d",
          "sizeBytes": 6539272
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.8.2/selvane-desktop-macos-x64.tar.gz",
          "sha256": "c9fdf79b09ac52fa9f17f6157b9a09e1f8068afd56454a59c32df15eca7c1cf3",
          "sizeBytes": 6564411
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.8.2/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "5e0e34100ce68109eb9952fe04a92362d9a88ff9a7e611a346fb3d037eb62b23",
          "sizeBytes": 6689136
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.8.2/selvane-desktop-linux-x64.tar.gz",
          "sha256": "320a340b62e1656a05bfa7d7839b1af4b953e1cbe4270c0443a4dc7502569e0c",
          "sizeBytes": 6229483
        }
      ]
    },
    {
      "version": "1.8.0",
      "tag": "v1.8.0",
      "releasedAt": "2026-07-01",
      "summary": "新增字幕生成，可为视频生成原文、英文和中文字幕。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.8.0/selvane-desktop-windows-x64.zip",
          "sha256": "d0073b6058bbdcea9483ba19d03e519acd2dc70eb92a8b4c171d42dcb6ad0e77",
          "sizeBytes": 6334880
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.8.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "7983f118ab62adec794a09405dbae4dd69cfb9dacd54d17614217fb36201c734",
          "sizeBytes": 6390072
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.8.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "bb8de2daadf1f35bf826f026e143d73da9a65b6b8256ad5f926c2987ad55ac72",
          "sizeBytes": 6338042
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.8.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "20d4af7dc242f95a0a96ceae67b9b259b9b6992b3104ddc20fe69b742acfdff6",
          "sizeBytes": 6509469
        }
      ]
    },
    {
      "version": "1.7.0",
      "tag": "v1.7.0",
      "releasedAt": "2026-06-03",
      "summary": "新增合并视频与片段导出，素材页可直接预览动图和片段。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.7.0/selvane-desktop-windows-x64.zip",
          "sha256": "ffb96b9014dda908455519d5ff1fc9eae2bb96da36c76ae97348abdb039b62be",
          "sizeBytes": 6541776
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.7.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "dd5e1c7ff9d23a9bc9584d9cbfcd1fdf834551d72c37345b9155bac5492802eb",
          "sizeBytes": 6632415
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.7.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "89bddeafd5d6de746f660b161c3051ad7c9f84978502830d17c2d6791f85403b",
          "sizeBytes": 6621903
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.7.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "0a655a847434e408a7166c1f2a09d9028584e4b046fb57ea44e92cce431519d0",
          "sizeBytes": 6614468
        }
      ]
    },
    {
      "version": "1.6.1",
      "tag": "v1.6.1",
      "releasedAt": "2026-05-14",
      "summary": "修复重复视频查找在大型媒体库中耗时过长的问题。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.6.1/selvane-desktop-windows-x64.zip",
          "sha256": "649fb4098a305f289fbbc32432f92267af55ceb83295aa80f26194a9d56115a0",
          "sizeBytes": 6387913
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.6.1/selvane-desktop-macos-x64.tar.gz",
          "sha256": "f7a01dc33975d17c79f0b5b72bbeebe92c9d6f77790b921eb3a745a205284ae9",
          "sizeBytes": 6665731
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.6.1/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "1412539b456564e8262d8a3aaa2e0b5bc5a165a8ee5ff4720b00e4a70e52625b",
          "sizeBytes": 6445371
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.6.1/selvane-desktop-linux-x64.tar.gz",
          "sha256": "23705860eed7e3e462cb4e57a29649f3fd9fc440c5ed6887360be7e35e1c1f6f",
          "sizeBytes": 6265216
        }
      ]
    },
    {
      "version": "1.6.0",
      "tag": "v1.6.0",
      "releasedAt": "2026-04-22",
      "summary": "新增重复视频查找与回收站，误删的视频可以恢复。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.6.0/selvane-desktop-windows-x64.zip",
          "sha256": "d573005dc00c4e8cc6d40feee1cf7076fea194062b6e041adc200699405ede0d",
          "sizeBytes": 6283741
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.6.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "ec5df87cda942147f9dfee381f3953535ad4a54ff404d023ab236942df4d64ac",
          "sizeBytes": 6281436
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.6.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "4066e33910aa014e65090cd6f9c9ffc81f297cbee0f4ebfe46457f1fd7cd7fd0",
          "sizeBytes": 6684665
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.6.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "5cd179ab9b1153760fa923c46958f58b559ad6266ca1d9b252824929a7a360ca",
          "sizeBytes": 6432043
        }
      ]
    },
    {
      "version": "1.5.0",
      "tag": "v1.5.0",
      "releasedAt": "2026-03-25",
      "summary": "新增标签分组与名称分类，支持按标签筛选视频。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.5.0/selvane-desktop-windows-x64.zip",
          "sha256": "ffae6693e443f6ccf069e5d5f4c6fa2e318bbbf283439651c3472adc66003d86",
          "sizeBytes": 6319603
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.5.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "496c3304f8422668a9da8ee1bd716037ad02f9ff51ca08aa5e0bd97dba1f9073",
          "sizeBytes": 6527716
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.5.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "884ba40a953c2befb96adbc39f01494a72273cc078b51c9cf308e24841db903c",
          "sizeBytes": 6358570
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.5.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "77475182c6c07a5f96ff9ba029fedac22a94f2198182295100c7d8e2b94dd5f0",
          "sizeBytes": 6362626
        }
      ]
    },
    {
      "version": "1.3.0",
      "tag": "v1.3.0",
      "releasedAt": "2026-02-18",
      "summary": "新增多画面播放与播放历史统计。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.3.0/selvane-desktop-windows-x64.zip",
          "sha256": "9852cd133c92d27efc1245fe595fe7854cee873c08a465e3f2910090d2c46929",
          "sizeBytes": 6263283
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.3.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "82e4e9943697a44354efcd4a34316f04413a7e502814088deb3e6e27bfee14da",
          "sizeBytes": 6240084
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.3.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "b2b731e65a33de0410d68d345d072c7bf4071cf9df73dc7e3a84057b2b77dc5d",
          "sizeBytes": 6550310
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.3.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "e3c139b4a7ca70efc6cef6a03ea0c00046316b7c865c58c6b4798b8dad8d87bd",
          "sizeBytes": 6291252
        }
      ]
    },
    {
      "version": "1.2.0",
      "tag": "v1.2.0",
      "releasedAt": "2026-01-21",
      "summary": "新增文件夹浏览与缩略图墙，媒体库扫描速度提升。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.2.0/selvane-desktop-windows-x64.zip",
          "sha256": "d7cf220e706398a003d1f0a2dadbee2294faa9b89f536a1a0e343c5b7ffc0dc5",
          "sizeBytes": 6376110
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.2.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "d6c49e97f2c555f63404eeb0a2da05ccdc966ef8cacdd7149592e594aa39d78f",
          "sizeBytes": 6409879
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.2.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "4221ecccc4266e5b1e556d81f930d1b168e1c51326510595fcfc13660a72f08d",
          "sizeBytes": 6219564
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.2.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "479e1b8c76d3f4ef6519a1a8fe3ac15ff00ea0bfab4ea4b8459eef87620d8afe",
          "sizeBytes": 6244076
        }
      ]
    },
    {
      "version": "1.0.0",
      "tag": "v1.0.0",
      "releasedAt": "2025-12-10",
      "summary": "首个桌面版本：添加媒体库、扫描视频并在浏览器中播放。",
      "desktopDownloads": [
        {
          "platform": "windows-x64",
          "title": "Windows x64",
          "summary": "适用于 64 位 Windows 10 及以上系统的便携版压缩包。",
          "filename": "selvane-desktop-windows-x64.zip",
          "url": "/downloads/selvane-desktop/v1.0.0/selvane-desktop-windows-x64.zip",
          "sha256": "eda65403e4bc8729d99c9554598aac70b9d44bed44c2d6a9db7aed69df33068a",
          "sizeBytes": 6300675
        },
        {
          "platform": "macos-x64",
          "title": "macOS Intel",
          "summary": "适用于搭载 Intel 处理器的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.0.0/selvane-desktop-macos-x64.tar.gz",
          "sha256": "a6ed29629ded2b2206b52e0514a8490c6d8aed31604b8d752a5965a066b6b4cd",
          "sizeBytes": 6260482
        },
        {
          "platform": "macos-arm64",
          "title": "macOS Apple Silicon",
          "summary": "适用于搭载 Apple 芯片的 Mac 的压缩包。",
          "filename": "selvane-desktop-macos-arm64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.0.0/selvane-desktop-macos-arm64.tar.gz",
          "sha256": "d7ed4d33a44b7528fdccfa0581fa5b998e0cf4e62ba01fc9cffb7626708a7d15",
          "sizeBytes": 6353235
        },
        {
          "platform": "linux-x64",
          "title": "Linux x64",
          "summary": "适用于 64 位 Linux 发行版的压缩包。",
          "filename": "selvane-desktop-linux-x64.tar.gz",
          "url": "/downloads/selvane-desktop/v1.0.0/selvane-desktop-linux-x64.tar.gz",
          "sha256": "713ff8e774636d92995307742adb82b1f7090bb085e19c61b0f2b2f171a82f81",
          "sizeBytes": 6217895
        }
      ]
    }
  ]
}
)catalog";
    // Hands back the same static view on every call.
    return kCatalog;
}

}  // namespace selvane::versioninfo
