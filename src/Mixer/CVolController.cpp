/*
 * Wraps the platform's speaker control. InitializeMixer opens the line and checks that it can be
 * read; the other calls then read or write its volume under lock. ZeroVolume keeps the current
 * nonzero volume in savedLeft_ and savedRight_, and RestoreVolume writes those values back.
 */
#include "Mixer/CVolController.h"

#include <CommonDll/AssertLogger.h>

using platform::audio::DeviceId;
using platform::audio::IAudioPlatform;

CVolController::CVolController(std::shared_ptr<IAudioPlatform> platform,
                               std::optional<DeviceId> device)
    : platform_(std::move(platform)), device_(device) {}

CVolController::~CVolController() = default;

bool CVolController::InitializeMixer() {
  if (!platform_) return false;
  std::unique_ptr<platform::audio::ISpeakerControl> speaker =
      platform_->OpenSpeaker(device_ ? &*device_ : nullptr);
  // A chosen device that cannot be opened falls back to the default one.
  if (!speaker && device_) speaker = platform_->OpenSpeaker(nullptr);
  if (!speaker) return false;
  uint32_t left = 0;
  uint32_t right = 0;
  // A line whose volume cannot be read is rejected, and ready_ stays false.
  if (!speaker->GetVolume(&left, &right)) return false;
  // The lock is taken only to publish the line, so opening and the first read run unlocked.
  MutexLocker guard(&lock);
  speaker_ = std::move(speaker);
  ready_ = true;
  return true;
}

bool CVolController::Ready() {
  MutexLocker guard(&lock);
  return ready_;
}

int CVolController::ReadVolume() {
  MutexLocker guard(&lock);
  uint32_t left = 0;
  uint32_t right = 0;
  if (!speaker_ || !speaker_->GetVolume(&left, &right)) {
    g_Logger.LogAssert("mixerGetControlDetails()函数出错");
    return -1;
  }
  // Only the left side is reported.
  return static_cast<int>(left);
}

bool CVolController::ZeroVolume() {
  MutexLocker guard(&lock);
  if (ready_) {
    uint32_t left = 0;
    uint32_t right = 0;
    // Only a nonzero volume is remembered. A second ZeroVolume reads 0,0 and keeps the earlier
    // level, so RestoreVolume still brings back, say, 40000,40000.
    if (speaker_->GetVolume(&left, &right) && (left != 0 || right != 0)) {
      savedLeft_ = left;
      savedRight_ = right;
    }
  } else {
    g_Logger.LogAssert(
        "还没有初始化混音器设备信息或获取失败，请先调用InitializeMixer()方法");
  }
  // speaker_ is set only together with ready_, so when not ready this returns false after the log.
  return speaker_ && speaker_->SetVolume(0, 0);
}

bool CVolController::RestoreVolume() {
  MutexLocker guard(&lock);
  // Before any ZeroVolume, both sides go back to kSpeakerVolumeMax.
  return speaker_ && speaker_->SetVolume(savedLeft_, savedRight_);
}

bool CVolController::IsAudible(bool* audible) {
  MutexLocker guard(&lock);
  uint32_t left = 0;
  uint32_t right = 0;
  const bool ok = speaker_ && speaker_->GetVolume(&left, &right);
  if (!ok) left = right = 0;
  if (audible) *audible = left != 0 || right != 0;
  return ok;
}
