#!/bin/sh
echo '{"arch":"@ARCH@","ok":true,"os":"linux","schema":1,"toolchain":"sh","version":"1.29.0"}'
