set terminal pngcairo size 1400,560 font 'DejaVu Sans,11'
set output 'cpu_memory.png'
set multiplot layout 1,2 title 'One cycle of N relays on a loopback nginx: tavrinnode, the floor, the curl tool (2 CPUs, AMD EPYC)'
set logscale x
set xrange [0.7:1500]
set xtics (1, 100, 1000)
set grid
set key bottom left
set logscale y
set xlabel 'N (relay base URLs; 3N exchanges)'
set ylabel 'CPU per exchange, µs (user+system, start-up included)'
set title 'CPU per exchange'
plot 'cpu_memory.dat' index 0 using 1:2 with linespoints lw 2 pt 7 ps 1.2 dt 1 lc rgb '#1f5fbf' title 'tavrinnode, HTTP/1.1', 'cpu_memory.dat' index 1 using 1:2 with linespoints lw 2 pt 7 ps 1.2 dt 2 lc rgb '#1f5fbf' title 'tavrinnode, HTTPS+HTTP/2', 'cpu_memory.dat' index 2 using 1:2 with linespoints lw 2 pt 7 ps 1.2 dt 1 lc rgb '#2a9d3a' title 'floor, HTTP/1.1', 'cpu_memory.dat' index 3 using 1:2 with linespoints lw 2 pt 7 ps 1.2 dt 2 lc rgb '#2a9d3a' title 'floor, HTTPS+HTTP/2', 'cpu_memory.dat' index 4 using 1:2 with linespoints lw 2 pt 7 ps 1.2 dt 1 lc rgb '#c8321e' title 'curl tool, HTTP/1.1', 'cpu_memory.dat' index 5 using 1:2 with linespoints lw 2 pt 7 ps 1.2 dt 2 lc rgb '#c8321e' title 'curl tool, HTTPS+HTTP/2'
unset logscale y
set yrange [0:*]
set ylabel 'peak resident memory, MiB (one process)'
set title 'Memory'
set key bottom right
plot 'cpu_memory.dat' index 0 using 1:3 with linespoints lw 2 pt 7 ps 1.2 dt 1 lc rgb '#1f5fbf' title 'tavrinnode, HTTP/1.1', 'cpu_memory.dat' index 1 using 1:3 with linespoints lw 2 pt 7 ps 1.2 dt 2 lc rgb '#1f5fbf' title 'tavrinnode, HTTPS+HTTP/2', 'cpu_memory.dat' index 2 using 1:3 with linespoints lw 2 pt 7 ps 1.2 dt 1 lc rgb '#2a9d3a' title 'floor, HTTP/1.1', 'cpu_memory.dat' index 3 using 1:3 with linespoints lw 2 pt 7 ps 1.2 dt 2 lc rgb '#2a9d3a' title 'floor, HTTPS+HTTP/2', 'cpu_memory.dat' index 4 using 1:3 with linespoints lw 2 pt 7 ps 1.2 dt 1 lc rgb '#c8321e' title 'curl tool, HTTP/1.1', 'cpu_memory.dat' index 5 using 1:3 with linespoints lw 2 pt 7 ps 1.2 dt 2 lc rgb '#c8321e' title 'curl tool, HTTPS+HTTP/2'
unset multiplot
