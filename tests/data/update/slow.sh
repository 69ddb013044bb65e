#!/bin/sh
sleep 5
echo '{"arch":"@ARCH@","ok":true,"os":"linux","schema":1,"version":"1.30.0"}'
