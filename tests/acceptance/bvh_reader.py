"""A reader of BVH motion files, strict about the parts a consumer relies on: a hierarchy of
joints with offsets and channels, then "Frames:", "Frame Time:" and one line of numbers per
frame, as many as the channels of the hierarchy."""

import math

CHANNEL_NAMES = {"Xposition", "Yposition", "Zposition", "Xrotation", "Yrotation", "Zrotation"}


class BvhError(Exception):
    pass


class Joint:
    def __init__(self, name, parent):
        self.name = name
        self.parent = parent
        self.offset = None
        self.channels = []
        self.children = []
        self.end_site = None


class Motion:
    def __init__(self, joints, frame_time, frames):
        self.joints = joints
        self.frame_time = frame_time
        self.frames = frames

    @property
    def channel_count(self):
        return sum(len(j.channels) for j in self.joints)


def _numbers(words, count, what):
    if len(words) != count:
        raise BvhError(f"{what}: {count} numbers expected, {len(words)} found")
    try:
        values = [float(w) for w in words]
    except ValueError as error:
        raise BvhError(f"{what}: {error}") from None
    if not all(math.isfinite(v) for v in values):
        raise BvhError(f"{what}: a number that is not finite")
    return values


def read(text):
    lines = [line.split() for line in text.splitlines()]
    lines = [words for words in lines if words]
    position = 0

    def take():
        nonlocal position
        if position >= len(lines):
            raise BvhError("the file ends early")
        position += 1
        return lines[position - 1]

    if take() != ["HIERARCHY"]:
        raise BvhError("no HIERARCHY")
    joints = []
    words = take()
    if len(words) != 2 or words[0] != "ROOT":
        raise BvhError("no ROOT joint")

    def joint_body(joint):
        if take() != ["{"]:
            raise BvhError(f"joint {joint.name}: no opening brace")
        while True:
            words = take()
            if words == ["}"]:
                break
            if words[0] == "OFFSET":
                joint.offset = _numbers(words[1:], 3, f"offset of {joint.name}")
            elif words[0] == "CHANNELS":
                if len(words) < 2 or not words[1].isdigit():
                    raise BvhError(f"joint {joint.name}: no channel count")
                names = words[2:]
                if len(names) != int(words[1]) or not set(names) <= CHANNEL_NAMES:
                    raise BvhError(f"joint {joint.name}: channels {names}")
                joint.channels = names
            elif words[0] == "JOINT" and len(words) == 2:
                child = Joint(words[1], joint)
                joints.append(child)
                joint.children.append(child)
                joint_body(child)
            elif words == ["End", "Site"]:
                if take() != ["{"]:
                    raise BvhError(f"end site of {joint.name}: no opening brace")
                end = take()
                if end[0] != "OFFSET":
                    raise BvhError(f"end site of {joint.name}: no offset")
                joint.end_site = _numbers(end[1:], 3, f"end site of {joint.name}")
                if take() != ["}"]:
                    raise BvhError(f"end site of {joint.name}: no closing brace")
            else:
                raise BvhError(f"joint {joint.name}: unexpected {' '.join(words)}")
        if joint.offset is None:
            raise BvhError(f"joint {joint.name}: no offset")

    root = Joint(words[1], None)
    joints.append(root)
    joint_body(root)

    if take() != ["MOTION"]:
        raise BvhError("no MOTION")
    words = take()
    if len(words) != 2 or words[0] != "Frames:" or not words[1].isdigit():
        raise BvhError("no frame count")
    count = int(words[1])
    words = take()
    if words[:2] != ["Frame", "Time:"]:
        raise BvhError("no frame time")
    frame_time = _numbers(words[2:], 1, "frame time")[0]
    if frame_time <= 0:
        raise BvhError("frame time not above 0")
    channels = sum(len(j.channels) for j in joints)
    frames = [_numbers(take(), channels, f"frame {i}") for i in range(count)]
    if position != len(lines):
        raise BvhError(f"{len(lines) - position} lines after the last frame")
    return Motion(joints, frame_time, frames)
