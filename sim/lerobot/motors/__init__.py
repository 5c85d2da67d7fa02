"""Stand-in for the robot library's motor package: scripted serial motor buses.

Tests script what each serial device answers with ``lerobot.motors.sim``;
``FeetechMotorsBus`` and ``DynamixelMotorsBus`` then behave as buses on those
devices. Nothing here touches real hardware.
"""
