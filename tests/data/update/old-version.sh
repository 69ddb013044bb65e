#!/bin/sh
echo '{"arch":"@ARCH@","ok":true,"os":"linux","schema":1,"version":"1.9.9"}'
