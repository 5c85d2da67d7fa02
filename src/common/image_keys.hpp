// The keys under which images stand in a logged frame, and the upload's rule
// that tells an image column by its key (the capture's own, a key that starts
// with the image prefix, is capture::is_image_key).
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Every image entry the capture makes starts with this.
inline constexpr const char* kImagePrefix = "observation.images.";
// A camera key: the image prefix, "cam_" and the robot's name for the camera.
// It names the camera's video track, its image entry, its image column and
// its entry in a camera selection.
inline constexpr const char* kCameraKeyPrefix = "observation.images.cam_";

// The upload's rule (which entries of a logged frame become image columns): the
// image prefix anywhere in the key, so a caller's own prefixed keys
// ("left.observation.images.cam") still count.
inline bool is_image_column_key(std::string_view key) { return key.find(kImagePrefix) != std::string_view::npos; }

}  // namespace korvane
